/*
 * Checks how VBoxManage command lines are built from a template and a list of values. The first
 * tests call vbm_format alone and compare the text it makes or the reason it gives for refusing.
 * The later ones go through vbm_run with a fake tool that records its arguments, so they see what
 * is left after the shell has read the line. A refused value must stop the run before the tool is
 * called.
 */
#include "vmcontrol/vbox/vbm_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/errors.h"
#include "lib/file_util.h"
#include "tests/support/test_support.h"
#include "tests/vmcontrol/vbox/fake_vbm.h"

namespace {

// A %s stands inside double quotes, %n takes a string of digits, %d takes an integer that may be
// negative, and %% gives one percent sign. Plain values must come out without any added escapes.
TEST(VbmFormat, PlainValuesGiveTheTemplateText) {
  struct {
    const char* tmpl;
    std::vector<VBM_VALUE> values;
    const char* expected;
  } const cases[] = {
      {"showvminfo \"%s\" --machinereadable ",
       {"talve_0123456789abcdef"},
       "showvminfo \"talve_0123456789abcdef\" --machinereadable "},
      {"modifyvm \"%s\" --memory %n ", {"talve_x", "2048"}, "modifyvm \"talve_x\" --memory 2048 "},
      {"modifyvm \"%s\" --natpf1 \"quarvel,tcp,127.0.0.1,%d,,%d\" ",
       {"vm", 8080, 80},
       "modifyvm \"vm\" --natpf1 \"quarvel,tcp,127.0.0.1,8080,,80\" "},
      {"snapshot \"%s\" take talve_%d ", {"vm", -5}, "snapshot \"vm\" take talve_-5 "},
      {"bandwidthctl \"%s\" add \"%s_net\" --type network --limit 1024G ",
       {"vm", "vm"},
       "bandwidthctl \"vm\" add \"vm_net\" --type network --limit 1024G "},
      {"storageattach \"%s\" --setuuid \"\" --medium \"%s\"",
       {"vm", "/slot/a b.vdi"},
       "storageattach \"vm\" --setuuid \"\" --medium \"/slot/a b.vdi\""},
      {"cpuexecutioncap 50%% ", {}, "cpuexecutioncap 50% "},
  };
  for (const auto& c : cases) {
    std::string command, refused;
    int result;
    // A braced list has its length fixed when compiled, so each count of values has its own call.
    // The default branch passes three; a row with more would lose the rest.
    switch (c.values.size()) {
      case 0:
        result = vbm_format(command, refused, c.tmpl, {});
        break;
      case 1:
        result = vbm_format(command, refused, c.tmpl, {c.values[0]});
        break;
      case 2:
        result = vbm_format(command, refused, c.tmpl, {c.values[0], c.values[1]});
        break;
      default:
        result = vbm_format(command, refused, c.tmpl, {c.values[0], c.values[1], c.values[2]});
    }
    EXPECT_EQ(result, 0) << c.tmpl << ": " << refused;
    EXPECT_EQ(command, c.expected);
  }
}

// The rows cover a %n value that is not purely digits, a %s outside quotes, more placeholders than
// values, a string given for %d, and a lone percent sign at the end.
TEST(VbmFormat, RefusesWhatWouldNotArriveUnchanged) {
  struct {
    const char* tmpl;
    const char* value;
    const char* why;
  } const cases[] = {
      {"--memory %n ", "2048; rm -rf ~", "is not a number"},
      {"--memory %n ", "", "is not a number"},
      {"--memory %n ", "-1", "is not a number"},
      {"--memory %n ", "0x800", "is not a number"},
      {"--memory %n ", " 2048", "is not a number"},
      {"--ostype %s ", "Linux", "is not quoted"},
      {"--ostype \"%s\" %s", "Linux", "does not match"},
      {"--cpus %d ", "2", "does not match"},
      {"trailing %", "x", "does not match"},
  };
  for (const auto& c : cases) {
    std::string command, refused;
    EXPECT_EQ(vbm_format(command, refused, c.tmpl, {c.value}), ERR_INVALID_PARAMETER) << c.tmpl;
    // Just the reason is searched for, since the message may also quote the refused value.
    EXPECT_NE(refused.find(c.why), std::string::npos) << refused;
  }
}

TEST(VbmFormat, RefusalNamesTheValueWithoutItsControlBytes) {
  std::string command, refused;
  vbm_format(command, refused, "--memory %n ", {"1\nforged log line"});
  // The newline byte is written out as \x0a, so a value cannot break the message in two and make
  // its tail look like a log entry of its own.
  EXPECT_EQ(refused, "the value \"1\\x0aforged log line\" is not a number");
}

// Values that the shell would otherwise interpret, split or expand.
const char* const kHostileValues[] = {
    "two words",
    "double\"quote",
    "single'quote",
    "back\\slash",
    "trailing backslash\\",
    "$HOME and ${PATH}",
    "`id` and $(id)",
    "semi;colon|pipe&amp<in>out",
    "glob * ? [a-z] ~",
    "new\nline",
    "tab\there",
    "non-ASCII \xc3\xa9\xff\x80",
    "!history !! #comment",
    "",
    "\\\"\\$\\`",
};

using VbmRun = FakeVbmTest;

TEST_F(VbmRun, HostileValuesArriveAsOneUnchangedArgument) {
  int run = 0;
  for (const char* value : kHostileValues) {
    std::string command, output;
    EXPECT_EQ(control_.vbm_run(command, output, "description", true, false, false,
                               "modifyvm \"%s\" --description \"%s\" ", {"vm", value}),
              0);
    // The fake's recorded runs are counted from 1, so the counter goes up before the arguments are
    // looked up.
    ++run;
    // The whole list is compared, so a value that was split, expanded or dropped shows up. The
    // empty string, too, must arrive as an argument of its own.
    EXPECT_EQ(argv(run), (std::vector<std::string>{"-q", "modifyvm", "vm", "--description", value}))
        << value;
  }
}

TEST_F(VbmRun, NonNumericValueIsRefusedAndNothingRuns) {
  std::string command, output;
  STDERR_CAPTURE capture;
  // In a shell the backquotes would run the word between them as a command. The value fails the
  // digits check of %n, so neither the tool nor the replay file is touched.
  EXPECT_EQ(control_.vbm_run(command, output, "memory", true, false, true,
                             "modifyvm \"%s\" --memory %n ", {"vm", "512`reboot`"}),
            ERR_INVALID_PARAMETER);
  std::string log = capture.stop();
  EXPECT_EQ(runs(), 0);
  EXPECT_FALSE(path_exists("vbox_replay.txt"));
  EXPECT_NE(log.find(" ERROR: memory: VBoxManage not run: the value \"512`reboot`\" is not a "
                     "number\n"),
            std::string::npos)
      << log;
}

TEST_F(VbmRun, CommandHoldsTheFullLineAfterTheRun) {
  set_output("VMState=\"running\"\n");
  std::string command, output;
  EXPECT_EQ(control_.vbm_run(command, output, "VM state", true, false, true,
                             "showvminfo \"%s\" --machinereadable ", {"talve_1"}),
            0);
  EXPECT_EQ(command, "VBoxManage -q showvminfo \"talve_1\" --machinereadable ");
  EXPECT_EQ(output, "VMState=\"running\"\n");
  // The replay file must equal the returned command plus a newline, so one run adds exactly one
  // line.
  EXPECT_EQ(read_file("vbox_replay.txt"), command + "\n");
}

}  // namespace
