// The VM's process priority on both routes, as root and as an ordinary
// account (AsAccount.* runs these again as one): lowered while the VM
// runs; at a suspend raised back, or, where the account may not raise a
// priority, left lowered with a NOTE that says so. A line never claims a
// change that did not happen. No guest boots: QEMU runs a disk that boots
// nothing, the stand-in an idle guest script.
#include <dirent.h>

#include <algorithm>

#include "tests/e2e/e2e_fixture.h"

namespace {

// The nice values of every thread of `pid` (QEMU's vCPUs are threads with
// a nice value of their own), sorted and without repeats: "10", "0 10".
std::string nice_values(pid_t pid) {
  std::vector<int> values;
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(task.c_str());
  for (dirent* entry; tasks != nullptr && (entry = readdir(tasks)) != nullptr;) {
    if (entry->d_name[0] == '.') continue;
    std::string stat = read_file(task + "/" + entry->d_name + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
      if (i == 19) values.push_back(atoi(field.c_str()));  // nice, field 19
    }
  }
  if (tasks != nullptr) closedir(tasks);
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  std::string text;
  for (int value : values) text += (text.empty() ? "" : " ") + std::to_string(value);
  return text;
}

struct PRIORITY_ROUTE {
  const char* name;
  bool qemu;  // quarvel drives QEMU itself; else the VirtualBox stand-in
};

class PriorityRoute : public EndToEndBase, public ::testing::WithParamInterface<PRIORITY_ROUTE> {
 protected:
  void SetUp() override {
    EndToEndBase::SetUp();
    if (!GetParam().qemu) return;
    hypervisor_ = "qemu";
    search_path_ = "$PATH";  // no VBoxManage to be found
  }
  void TearDown() override {
    EndToEndBase::TearDown();
    EXPECT_EQ(end_qemus_under(dir_.path()), "") << "a QEMU outlived its job";
  }
  // The pid in the log's "Successfully started VM. (PID = 'N')", or 0.
  pid_t vm_pid() {
    std::string text = log();
    size_t at = text.rfind("Successfully started VM. (PID = '");
    return at == std::string::npos ? 0 : atoi(text.c_str() + at + 33);
  }
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

TEST_P(PriorityRoute, LinesSayWhatHappenedToTheVmProcess) {
  job("<job_duration>600</job_duration>\n");
  if (GetParam().qemu) {
    std::string image = slot_ + "/vm_image.vdi";
    SHELL_RESULT made = run_shell("qemu-img create -q -f vdi " + image + " 16M 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
  } else {
    guest("idle\n");
  }
  start_session("");
  ASSERT_TRUE(wait_until([&] { return has(log(), "new = 'running'"); }, 120)) << log();
  pid_t vm = vm_pid();
  ASSERT_GT(vm, 0) << log();
  EXPECT_TRUE(has(log(), " Lowering VM Process priority.\n")) << log();
  EXPECT_EQ(nice_values(vm), "10");

  send("suspend");
  ASSERT_TRUE(wait_until([&] { return has(log(), "new = 'paused'"); }, 60)) << log();
  std::string paused = nice_values(vm);
  std::string at_pause = log();
  send("resume");
  ASSERT_TRUE(wait_until([&] { return count(log(), "new = 'running'") >= 2; }, 60)) << log();
  std::string resumed = nice_values(vm);
  send("suspend");
  ASSERT_TRUE(wait_until([&] { return count(log(), "new = 'paused'") >= 2; }, 60)) << log();
  send("quit");
  ASSERT_NE(finish_session(), -1) << log();
  EXPECT_EQ(job_status(session_output()), 0) << session_output();

  if (geteuid() == 0) {
    EXPECT_EQ(paused, "0");  // a paused VM's process back at normal priority
    EXPECT_TRUE(has(at_pause, " Restoring VM Process priority.\n")) << at_pause;
    EXPECT_FALSE(has(log(), "NOTE: The VM Process priority")) << log();
  } else {
    // An ordinary account lowers but may not raise back: the process stays
    // at 10, and the log says so once.
    EXPECT_EQ(paused, "10");
    EXPECT_FALSE(has(log(), "Restoring VM Process priority.")) << log();
    EXPECT_EQ(count(log(),
                    " NOTE: The VM Process priority cannot be restored: it stays at nice 10 "
                    "(raising a priority needs a privilege this account does not have).\n"),
              1u)
        << log();
  }
  EXPECT_EQ(resumed, "10");
}

const PRIORITY_ROUTE kPriorityRoutes[] = {{"stand_in", false}, {"qemu", true}};

void PrintTo(const PRIORITY_ROUTE& route, std::ostream* out) {
  *out << route.name;
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, PriorityRoute, ::testing::ValuesIn(kPriorityRoutes),
                         [](const ::testing::TestParamInfo<PRIORITY_ROUTE>& route) {
                           return std::string(route.param.name);
                         });

}  // namespace
