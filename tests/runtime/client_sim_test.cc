// The client stand-in running the small test job through whole lives:
// finishing, checkpoints, suspension, restarts after a temporary exit and
// a crash and their limit, trickles, display addresses, client loss, the
// hint when the job finds no hypervisor, and bad command lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/file_util.h"
#include "tests/support/test_support.h"

namespace {

using SIM_RUN = SHELL_RESULT;

class ClientSim : public ::testing::Test {
 protected:
  SIM_RUN run(const std::string& options, const std::string& job_args) {
    return run_program(options, std::string(TEST_JOB) + " " + job_args);
  }
  // client-sim with any program; `environment` goes before it, for env.
  SIM_RUN run_program(const std::string& options, const std::string& program,
                      const std::string& environment = "") {
    return run_shell("timeout 120 env " + environment + " " + std::string(CLIENT_SIM) + " --slot " +
                     slot_.file("slot") + " " + options + " -- " + program + " 2>&1");
  }
  std::string slot_file(const std::string& name) { return read_file(slot_.file("slot/" + name)); }
  bool in_slot(const std::string& name) { return path_exists(slot_.file("slot/" + name).c_str()); }

  TEMP_DIR slot_;
};

// Number of times `part` occurs in `text`.
int count_of(const std::string& text, const std::string& part) {
  int count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The seconds written after `part`, or -1.
double seconds_after(const std::string& text, const std::string& part) {
  size_t at = text.find(part);
  return at == std::string::npos ? -1 : atof(text.c_str() + at + part.size());
}

TEST_F(ClientSim, JobFinishesAndItsCheckpointsAreShown) {
  SIM_RUN run = this->run("--checkpoint-period 1", "--seconds 3");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(in_slot("talve_finish_called"));
  EXPECT_NE(run.output.find("summary: finished"), std::string::npos) << run.output;
  // Each checkpoint the job reports, numbered, with its time since the start.
  int shown = count_of(run.output, "client-sim: checkpoint ");
  EXPECT_GE(shown, 1) << run.output;
  double first = seconds_after(run.output, "client-sim: checkpoint 1 at ");
  EXPECT_GT(first, 0.5) << run.output;
  EXPECT_LT(first, 60) << run.output;
  EXPECT_NE(run.output.find(", " + std::to_string(shown) + " checkpoint"), std::string::npos)
      << run.output;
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
  // Seconds since client-sim started, which names the epoch once for
  // relating them to other logs.
  double suspended = seconds_after(run.output, "client-sim: command suspend at ");
  EXPECT_GE(suspended, 0.5) << run.output;
  EXPECT_LT(suspended, 30) << run.output;
  double epoch = seconds_after(run.output, "(epoch ");
  EXPECT_GT(epoch, start - 30) << run.output;
  EXPECT_LE(epoch, start + 30) << run.output;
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

// kill-job sends what its help says it sends.
TEST_F(ClientSim, KilledJobIsRestarted) {
  SIM_RUN help = run_shell(std::string(CLIENT_SIM) + " --help 2>&1");
  EXPECT_NE(help.output.find("kill-job sends the job SIGKILL, signal 9"), std::string::npos)
      << help.output;
  SIM_RUN run = this->run("--restart --at 1:kill-job", "--seconds 3");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("was killed by signal 9"), std::string::npos) << run.output;
}

// A job that ends without finishing: the cause the last line of stderr.txt
// gives is shown, and only that line's.
TEST_F(ClientSim, UnfinishedJobShowsTheCauseOfItsLastLine) {
  const std::string ended =
      "2026-12-25 10:00:00 (99): Job ended with status -126 (exit status 130): the VM stopped "
      "before it came online; the VM was removed, its disk image kept.";
  struct {
    const char* name;
    std::string lines;  // written to stderr.txt by the job
    std::string said;   // client-sim's last word on it, to the line's end
  } const cases[] = {
      {"a final line", "starting\n" + ended + "\n",
       "the job ended without finishing: " + ended.substr(ended.find("Job ended")) + "\n"},
      {"no line", "", "the job ended without finishing\n"},
      {"another line after it", ended + "\nsomething else\n", "the job ended without finishing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(slot_.file("slot/stderr.txt").c_str());
    write_file(slot_.file("lines"), c.lines);
    SIM_RUN run =
        run_program("", "/bin/sh -c 'cat " + slot_.file("lines") + " >> stderr.txt; exit 130'");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("client-sim: " + c.said), std::string::npos) << run.output;
  }
}

// Without --slot, the slot is a new folder in TMPDIR.
TEST_F(ClientSim, DefaultSlotFollowsTmpdir) {
  std::string tmp = slot_.file("tmp");
  mkdir(tmp.c_str(), 0700);
  SIM_RUN run = run_shell("timeout 120 env TMPDIR=" + tmp + " " + std::string(CLIENT_SIM) +
                          " -- /bin/sh -c 'pwd > " + slot_.file("where") + "' 2>&1");
  EXPECT_EQ(run.status, 1) << run.output;
  std::string where = read_file(slot_.file("where"));
  EXPECT_EQ(where.find(tmp + "/client-sim-slot-"), 0u) << where;
  EXPECT_NE(run.output.find(" in " + where.substr(0, where.size() - 1) + ": "), std::string::npos)
      << run.output;
}

TEST_F(ClientSim, RestartsStopAtTheLimitAndAreCountedOnce) {
  SIM_RUN run = run_program("--restart --max-restarts 2", "/bin/sh -c 'kill -9 $$'");
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(count_of(run.output, "started job "), 3) << run.output;
  EXPECT_EQ(count_of(run.output, "restarting the crashed job"), 2) << run.output;
  EXPECT_NE(run.output.find("giving up after 2 restarts (--max-restarts 2)"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("summary: failed after "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(", 2 restarts, "), std::string::npos) << run.output;
}

// A job that leaves as the wrapper does when no VBoxManage answered.
TEST_F(ClientSim, NoHypervisorGetsAHintAboutTheStandIn) {
  const std::string job =
      "/bin/sh -c 'printf \"86400\\nDetection of VM Hypervisor failed.\\n\" > "
      "talve_temporary_exit'";
  std::string failing = slot_.file("failing");
  mkdir(failing.c_str(), 0700);
  write_file(failing + "/VBoxManage", "#!/bin/sh\nexit 1\n");
  chmod((failing + "/VBoxManage").c_str(), 0700);
  const std::string hint =
      "to try the job without VirtualBox, put the stand-in first on PATH: "
      "PATH=" STAND_IN_BIN ":$PATH client-sim ...";
  struct {
    const char* name;
    std::string path;
    std::string found;  // what it says of the VBoxManage found
    int status;
    int runs;  // a restart cannot help when there is no VBoxManage at all
  } const cases[] = {
      {"none on PATH", slot_.file("empty"), "there is no VBoxManage on PATH", 3, 1},
      {"one that fails", failing, failing + "/VBoxManage --version failed", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SIM_RUN run = run_program("--restart --max-restarts 1", job, "PATH=" + c.path);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find("the job found no hypervisor: " + c.found), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find(hint), std::string::npos) << run.output;
    EXPECT_EQ(count_of(run.output, "started job "), c.runs) << run.output;
  }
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
  // The worker's status is its exit code, not the wait's status word
  // (3 << 8 would leave as 0).
  unlink(slot_.file("slot/talve_finish_called").c_str());
  SIM_RUN failing = this->run("", "--seconds 1 --status 3 --forking");
  EXPECT_NE(failing.output.find("exited with status 3"), std::string::npos) << failing.output;
  EXPECT_FALSE(in_slot("talve_finish_called"));
  SIM_RUN quit = this->run("--at 1:quit", "--seconds 30 --forking");
  EXPECT_NE(quit.output.find("exited with status 0"), std::string::npos) << quit.output;
  SIM_RUN abort = this->run("--at 1:abort", "--seconds 30 --forking");
  EXPECT_NE(abort.output.find("exited with status 194"), std::string::npos) << abort.output;
}

// A signal to the worker or to its supervisor ends both; an ending signal
// is carried out as the client's quit, and a worker ended by a signal is
// never reported as finished.
TEST_F(ClientSim, ForkingSupervisorAndWorkerEndTogetherOnASignal) {
  struct {
    const char* name;
    bool to_worker;
    const char* signal;
    const char* ending;  // client-sim's line on how the job ended
    const char* line;    // in stderr.txt, or empty
  } const cases[] = {
      {"SIGTERM to the worker", true, "TERM", "exited with status 0",
       " The worker was ended by SIGTERM: quitting, as when the client asks the job to quit\n"},
      {"SIGINT to the worker", true, "INT", "exited with status 0",
       " The worker was ended by SIGINT: quitting, as when the client asks the job to quit\n"},
      {"SIGKILL to the worker", true, "KILL", "exited with status 9", " called talve_finish(9)\n"},
      {"SIGTERM to the supervisor", false, "TERM", "exited with status 0",
       " SIGTERM received: quitting, as when the client asks the job to quit\n"},
      {"SIGHUP to the supervisor", false, "HUP", "exited with status 0",
       " SIGHUP received: quitting, as when the client asks the job to quit\n"},
      {"SIGKILL to the supervisor", false, "KILL", "was killed by signal 9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_shell("rm -rf " + slot_.file("slot"));
    const std::string pids = slot_.file("slot/forking_pids");
    // The worker writes both ids once it runs; the signal goes then.
    SIM_RUN run = run_shell(
        "timeout 120 " + std::string(CLIENT_SIM) + " --slot " + slot_.file("slot") + " -- " +
        TEST_JOB + " --seconds 30 --forking > " + slot_.file("sim.out") + " 2>&1 & sim=$!; " +
        "i=0; while [ ! -s " + pids + " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; " +
        "read worker supervisor < " + pids + "; kill -" + c.signal + " $" +
        (c.to_worker ? "worker" : "supervisor") + "; wait $sim; cat " + slot_.file("sim.out"));
    std::string ids = read_file(pids);
    pid_t worker = 0, supervisor = 0;
    ASSERT_EQ(sscanf(ids.c_str(), "%d %d", &worker, &supervisor), 2) << run.output;
    for (pid_t pid : {worker, supervisor}) {
      bool ended = wait_until(
          [pid] {
            char state = process_state(pid);
            return state == 0 || state == 'Z';
          },
          30);
      EXPECT_TRUE(ended) << pid << " still runs";
      // Only the test's own job, not a process that took the id since.
      std::string command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
      if (!ended && command.find("test_job") != std::string::npos) kill(pid, SIGKILL);
    }
    EXPECT_NE(run.output.find(c.ending), std::string::npos) << run.output;
    EXPECT_FALSE(in_slot("talve_finish_called"));
    EXPECT_EQ(slot_file("stderr.txt").find(" called talve_finish(0)"), std::string::npos)
        << slot_file("stderr.txt");
    if (*c.line != '\0') {
      EXPECT_NE(slot_file("stderr.txt").find(c.line), std::string::npos) << slot_file("stderr.txt");
    }
  }
}

// Each bad command line is refused with status 2 and one line naming what
// is wrong, before anything runs; without a program, the usage follows.
// A slot it cannot make is named with the reason, and nothing is started.
TEST_F(ClientSim, SlotItCannotMakeIsNamedWithItsReason) {
  write_file(slot_.file("a_file"), "x\n");
  struct {
    std::string slot;
    const char* reason;
  } const cases[] = {
      {slot_.file("missing/slot"), "No such file or directory"},
      {slot_.file("a_file/slot"), "Not a directory"},
  };
  // A file to copy in that is not there names the file, the slot and why.
  SIM_RUN copied = run_shell(std::string(CLIENT_SIM) + " --slot " + slot_.file("s2") +
                             " --copy " + slot_.file("gone.vdi") + " -- " + TEST_JOB + " 2>&1");
  EXPECT_EQ(copied.status, 1) << copied.output;
  EXPECT_NE(copied.output.find("client-sim: cannot copy " + slot_.file("gone.vdi") +
                               " into the slot directory " + slot_.file("s2") +
                               ": No such file or directory\n"),
            std::string::npos)
      << copied.output;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slot);
    SIM_RUN run = run_shell(std::string(CLIENT_SIM) + " --slot " + c.slot + " -- " + TEST_JOB +
                            " 2>&1");
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("client-sim: cannot make the slot directory " + c.slot + ": " +
                              c.reason + "\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("started job"), std::string::npos) << run.output;
  }
}

TEST_F(ClientSim, BadUsageIsNamedInOneLine) {
  struct {
    const char* arguments;
    const char* line;
  } const cases[] = {
      {"--at 5:explode -- true",
       "client-sim: --at 5:explode: unknown command \"explode\" (commands: suspend, resume, "},
      {"--at soon:suspend -- true",
       "client-sim: --at soon:suspend: not SECONDS:COMMAND with SECONDS a number of seconds, 0 or "
       "more\n"},
      {"--at -1:suspend -- true", "client-sim: --at -1:suspend: not SECONDS:COMMAND"},
      {"--at 1:trickle-down -- true",
       "client-sim: --at 1:trickle-down: command \"trickle-down\" needs an argument: "
       "trickle-down=FILE\n"},
      {"--at 1:suspend=now -- true",
       "client-sim: --at 1:suspend=now: command \"suspend\" takes no argument\n"},
      {"--ncpus abc -- true", "client-sim: --ncpus abc: not a number\n"},
      {"--client-pid parent -- true",
       "client-sim: --client-pid parent: not none, self or helper\n"},
      {"--segment-size 0 -- true", "client-sim: --segment-size 0: not between 1 and 1048576\n"},
      {"--explode -- true", "client-sim: unknown option --explode\n"},
      {"--slot", "client-sim: --slot needs a value\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    SIM_RUN run = run_shell(std::string(CLIENT_SIM) + " " + c.arguments + " 2>&1");
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_EQ(run.output.find(c.line), 0u) << run.output;
    EXPECT_EQ(count_of(run.output, "\n"), 1) << run.output;
  }
  SIM_RUN bare = run_shell(std::string(CLIENT_SIM) + " --slot /tmp 2>&1");
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.output.find("\nusage: client-sim [options] -- PROGRAM"), std::string::npos)
      << bare.output;
}

}  // namespace
