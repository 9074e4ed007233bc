// The client stand-in running the small test job through whole lives:
// finishing, suspension, restarts after a temporary exit and a crash,
// trickles, display addresses and client loss.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/file_util.h"
#include "tests/support/test_support.h"

namespace {

struct SIM_RUN {
  int status;
  std::string output;
};

class ClientSim : public ::testing::Test {
 protected:
  SIM_RUN run(const std::string& options, const std::string& job_args) {
    std::string command = "timeout 120 " + std::string(CLIENT_SIM) + " --slot " +
                          slot_.file("slot") + " " + options + " -- " + TEST_JOB + " " + job_args +
                          " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    SIM_RUN result{-1, ""};
    if (pipe == nullptr) return result;
    char chunk[4096];
    size_t count;
    while ((count = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, count);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }
  std::string slot_file(const std::string& name) { return read_file(slot_.file("slot/" + name)); }
  bool in_slot(const std::string& name) { return path_exists(slot_.file("slot/" + name).c_str()); }

  TEMP_DIR slot_;
};

TEST_F(ClientSim, JobFinishes) {
  SIM_RUN run = this->run("", "--seconds 2");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(in_slot("talve_finish_called"));
  EXPECT_NE(run.output.find("summary: finished"), std::string::npos) << run.output;
  EXPECT_NE(slot_file("stderr.txt").find(" called talve_finish(0)\n"), std::string::npos);
  EXPECT_NE(slot_file("init_data.xml").find("<result_name>sim_job_0</result_name>"),
            std::string::npos);
}

TEST_F(ClientSim, FailingStatusFails) {
  SIM_RUN run = this->run("--mmap", "--seconds 1 --status 3");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("exited with status 3"), std::string::npos) << run.output;
  EXPECT_FALSE(in_slot("talve_mmap_file"));  // removed at the end
}

TEST_F(ClientSim, SuspendedJobDoesNotCountElapsedTime) {
  // 2 s of work with 3 s of suspension in between take over 5 s.
  double start = now_seconds();
  SIM_RUN run = this->run("--at 0.5:suspend --at 3.5:resume", "--seconds 2");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_GE(now_seconds() - start, 4.5);
  EXPECT_NE(run.output.find("command suspend"), std::string::npos);
}

TEST_F(ClientSim, TemporaryExitIsRestartedWhenAsked) {
  SIM_RUN once = this->run("", "--seconds 1 --temporary-exit 600");
  EXPECT_EQ(once.status, 3) << once.output;
  EXPECT_NE(once.output.find("temporary exit: restart in 600 s, reason: test reason (notice)"),
            std::string::npos)
      << once.output;
  unlink(slot_.file("slot/ran_once").c_str());
  SIM_RUN restarted =
      this->run("--restart --restart-delay 0.2", "--seconds 1 --temporary-exit 600");
  EXPECT_EQ(restarted.status, 0) << restarted.output;
  EXPECT_NE(restarted.output.find("summary: finished"), std::string::npos);
  EXPECT_NE(restarted.output.find("1 restart,"), std::string::npos) << restarted.output;
}

TEST_F(ClientSim, KilledJobIsRestarted) {
  SIM_RUN run = this->run("--restart --at 1:kill-job", "--seconds 3");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("was killed by signal 9"), std::string::npos) << run.output;
}

TEST_F(ClientSim, QuitAndAbortEndTheJob) {
  SIM_RUN quit = this->run("--at 1:quit", "--seconds 30");
  EXPECT_EQ(quit.status, 1) << quit.output;
  EXPECT_NE(quit.output.find("exited with status 0"), std::string::npos) << quit.output;
  SIM_RUN abort = this->run("--at 1:abort", "--seconds 30");
  EXPECT_NE(abort.output.find("exited with status 194"), std::string::npos) << abort.output;
}

TEST_F(ClientSim, TrickleAndDisplayAddressReachTheClient) {
  SIM_RUN run = this->run("", "--seconds 2 --trickle --display");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("trickle-up message 1"), std::string::npos) << run.output;
  EXPECT_EQ(slot_file("client_inbox/trickle_up_1.xml"),
            "<variety>test</variety>\n<hello>1</hello>\n");
  EXPECT_NE(run.output.find("display address: <web_graphics_url>http://localhost:8080/"),
            std::string::npos);
}

TEST_F(ClientSim, DeadClientEndsTheJob) {
  SIM_RUN run = this->run("--client-pid helper --at 1:die", "--seconds 60");
  EXPECT_NE(run.output.find("exited with status 0"), std::string::npos) << run.output;
  EXPECT_NE(slot_file("stderr.txt").find(" TALVE client no longer exists - exiting\n"),
            std::string::npos);
}

TEST_F(ClientSim, ForkingSupervisorFinishesWithItsChild) {
  SIM_RUN run = this->run("--at 0.5:suspend --at 1.5:resume", "--seconds 2 --forking");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(in_slot("talve_finish_called"));
  SIM_RUN quit = this->run("--at 1:quit", "--seconds 30 --forking");
  EXPECT_NE(quit.output.find("exited with status 0"), std::string::npos) << quit.output;
  SIM_RUN abort = this->run("--at 1:abort", "--seconds 30 --forking");
  EXPECT_NE(abort.output.find("exited with status 194"), std::string::npos) << abort.output;
}

TEST_F(ClientSim, BadUsageIsRefused) {
  int status = system((std::string(CLIENT_SIM) + " --at nonsense -- true >/dev/null 2>&1").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
