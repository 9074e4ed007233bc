// Provisioning, registration and teardown against the VirtualBox stand-in.
#include <gtest/gtest.h>

#include <string>

#include "lib/errors.h"
#include "tests/vmcontrol/vbox/stand_in_fixture.h"

namespace {

using Provisioning = StandInTest;

const char* kPlainReplay =
    "VBoxManage -q createvm --name \"talve_test\" --basefolder \"<slot>\" --ostype \"Linux26\" "
    "--register\n"
    "VBoxManage -q modifyvm \"talve_test\" --description \"a test job\" \n"
    "VBoxManage -q modifyvm \"talve_test\" --cpus 1 \n"
    "VBoxManage -q modifyvm \"talve_test\" --memory 256 \n"
    "VBoxManage -q modifyvm \"talve_test\" --acpi on --ioapic on \n"
    "VBoxManage -q modifyvm \"talve_test\" --boot1 disk --boot2 none --boot3 none --boot4 none \n"
    "VBoxManage -q modifyvm \"talve_test\" --nic1 nat --natdnsproxy1 on --cableconnected1 off \n"
    "VBoxManage -q modifyvm \"talve_test\" --usb off \n"
    "VBoxManage -q modifyvm \"talve_test\" --uart1 off --uart2 off \n"
    "VBoxManage -q modifyvm \"talve_test\" --lpt1 off --lpt2 off \n"
    "VBoxManage -q modifyvm \"talve_test\" --audio-enabled off \n"  // the fixture's 7.0.14
    "VBoxManage -q modifyvm \"talve_test\" --clipboard disabled \n"
    "VBoxManage -q modifyvm \"talve_test\" --draganddrop disabled \n";

// The whole replay is compared, so the order of the commands and even their trailing spaces count.
// The controller has to exist before the disk can be attached to it.
TEST_F(Provisioning, PlainJob) {
  ASSERT_EQ(control_.provision_vm(), 0);
  EXPECT_EQ(
      replay(),
      std::string(kPlainReplay) +
          "VBoxManage -q storagectl \"talve_test\" --name \"Hard Disk Controller\" --add \"ide\" "
          "--controller \"PIIX4\" --hostiocache off \n"
          "VBoxManage -q storageattach \"talve_test\" --storagectl \"Hard Disk Controller\" "
          "--port 0 --device 0 --type hdd --setuuid \"\" --medium \"<slot>/vm_image.vdi\" \n"
          "VBoxManage -q bandwidthctl \"talve_test\" add \"talve_test_net\" --type network "
          "--limit 1024G \n");
  EXPECT_EQ(calls().find("REFUSED"), std::string::npos);
  EXPECT_EQ(control_.check_registration(), 0);
}

TEST_F(Provisioning, EveryOptionOn) {
  sim_conf("extpack=1\n");
  control_.vm_disk_controller_type = "sata";
  control_.vm_disk_controller_model = "IntelAHCI";
  control_.enable_floppyio = true;
  control_.enable_network = true;
  control_.pf_guest_port = 80;
  // Zero leaves the choice of the host port to provisioning, which must store a real port here; a
  // preset port is kept instead.
  control_.pf_host_port = 0;
  control_.enable_remotedesktop = true;
  control_.enable_shared_directory = true;
  mkdir("shared", 0771);
  STDERR_CAPTURE capture;
  ASSERT_EQ(control_.provision_vm(), 0);
  std::string log = lines(capture.stop());
  EXPECT_GT(control_.pf_host_port, 0);
  EXPECT_GT(control_.remote_desktop_port, 0);
  EXPECT_TRUE(control_.floppy && control_.floppy->ready());
  EXPECT_FALSE(control_.network_suspended);
  // Both ports are chosen during the run, so the expected text can only be put together
  // afterwards.
  std::string pf = std::to_string(control_.pf_host_port);
  std::string rd = std::to_string(control_.remote_desktop_port);
  // Both controllers are added before either medium is attached. The shared opening still creates
  // the network card with its cable off, and a later command connects it.
  EXPECT_EQ(
      replay(),
      std::string(kPlainReplay) +
          "VBoxManage -q storagectl \"talve_test\" --name \"Hard Disk Controller\" --add \"sata\" "
          "--controller \"IntelAHCI\" --hostiocache off --portcount 1 \n"
          "VBoxManage -q storagectl \"talve_test\" --name \"Floppy Controller\" --add floppy \n"
          "VBoxManage -q storageattach \"talve_test\" --storagectl \"Hard Disk Controller\" "
          "--port 0 --device 0 --type hdd --setuuid \"\" --medium \"<slot>/vm_image.vdi\" \n"
          "VBoxManage -q bandwidthctl \"talve_test\" add \"talve_test_net\" --type network "
          "--limit 1024G \n"
          "VBoxManage -q storageattach \"talve_test\" --storagectl \"Floppy Controller\" --port 0 "
          "--device 0 --medium \"<slot>/floppy.img\" \n"
          "VBoxManage -q modifyvm \"talve_test\" --cableconnected1 on \n"
          "VBoxManage -q modifyvm \"talve_test\" --natpf1 \"quarvel,tcp,127.0.0.1," +
          pf +
          ",,80\" \n"
          "VBoxManage -q list extpacks\n"
          "VBoxManage -q modifyvm \"talve_test\" --vrde on --vrdeextpack default "
          "--vrdeauthlibrary default --vrdeauthtype null --vrdeport " +
          rd +
          " --vrdeaddress 127.0.0.1 \n"
          "VBoxManage -q sharedfolder add \"talve_test\" --name \"shared\" --hostpath "
          "\"<slot>/shared\"\n");
  EXPECT_NE(log.find("Enabling VM firewall rules.\n"), std::string::npos);
  EXPECT_NE(log.find("Enabling shared directory for VM.\n"), std::string::npos);
  EXPECT_EQ(calls().find("REFUSED"), std::string::npos);
  EXPECT_EQ(read_file(slot_ + "/floppy.img"), std::string(28672, '\0'));
}

// Two things are left out without failing the job: bandwidth control, which is not used with
// 4.2.0, and remote desktop, which only leaves a message in the log when the extension pack is
// missing.
TEST_F(Provisioning, OldHypervisorAndNoExtensionPack) {
  control_.hypervisor_version = "4.2.0";
  control_.enable_remotedesktop = true;
  control_.enable_network = true;
  control_.pf_guest_port = 0;  // cable connected, no forwarding rule
  STDERR_CAPTURE capture;
  ASSERT_EQ(control_.provision_vm(), 0);
  std::string log = lines(capture.stop());
  std::string commands = replay();
  EXPECT_EQ(commands.find("bandwidthctl"), std::string::npos);
  EXPECT_EQ(commands.find("--natpf1"), std::string::npos);
  EXPECT_NE(commands.find("--cableconnected1 on \n"), std::string::npos);
  EXPECT_EQ(commands.find("--vrde on"), std::string::npos);
  EXPECT_NE(log.find("Required extension pack not installed, remote desktop not enabled.\n"),
            std::string::npos);
  // Removal must make the same choice by version as provisioning. The replay was not cleared, so
  // the check below covers both.
  control_.remove_vm(true);
  EXPECT_EQ(replay().find("bandwidthctl"), std::string::npos);
}

// Each series the stand-in plays, with the version text it reports: a SATA
// job provisions with the forms that series accepts, and nothing is refused.
TEST_F(Provisioning, SataJobOnEverySeries) {
  struct {
    const char* profile;
    const char* version;
    const char* audio;
  } const cases[] = {
      {"5.2", "5.2.44r139111", "--audio none \n"},
      {"6.1", "6.1.50_Ubuntur161033", "--audio none \n"},
      {"7.0", "7.0.10r158379", "--audio-enabled off \n"},
      {"7.1", "7.1.12r169651", "--audio-enabled off \n"},
      {"7.2", "7.2.4r170995", "--audio-enabled off \n"},
  };
  int n = 0;
  // The audio option depends on the version: 5.2 and 6.1 get --audio none, 7.0 and later
  // --audio-enabled off. The texts carry suffixes, so "6.1.50_Ubuntur161033" must still be read as
  // a version before 7.0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    sim_conf(std::string("profile=") + c.profile + "\n");
    // Each round makes a VM of its own, from talve_series1 to talve_series5.
    control_.vm_base_name = "talve_series" + std::to_string(++n);
    control_.hypervisor_version = c.version;
    control_.vm_disk_controller_type = "sata";
    control_.vm_disk_controller_model = "IntelAhci";  // the model compares ignoring case
    // Both records are emptied, so that the searches below can't match commands of an earlier
    // round.
    unlink("vbox_replay.txt");
    unlink((home_ + "/calls.log").c_str());
    ASSERT_EQ(control_.provision_vm(), 0) << calls();
    std::string commands = replay();
    // The quote in front closes the VM's name, so the audio option must be the first one after it.
    EXPECT_NE(commands.find(std::string("\" ") + c.audio), std::string::npos) << commands;
    EXPECT_NE(commands.find("--hostiocache off --portcount 1 \n"), std::string::npos) << commands;
    EXPECT_EQ(commands.find("sataportcount"), std::string::npos);
    EXPECT_EQ(calls().find("REFUSED"), std::string::npos) << calls();
    std::string command, output;
    control_.vbm_run(command, output, "listing", false, false, false,
                     "showvminfo \"%s\" --machinereadable ", {control_.vm_base_name});
    EXPECT_NE(output.find("storagecontrollertype0=\"IntelAhci\"\n"), std::string::npos) << output;
    EXPECT_NE(output.find("\"Hard Disk Controller-0-0\"=\"" + slot_ + "/vm_image.vdi\"\n"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("audio=\"none\"\n"), std::string::npos) << output;  // switched off
    // With false the disk image is kept, so the next round can attach the same vm_image.vdi.
    control_.remove_vm(false);
  }
}

TEST_F(Provisioning, RefusedControllerEndsProvisioningBeforeTheDiskIsAttached) {
  control_.hypervisor_version = "4.2.16r86992";  // makes the wrapper send --sataportcount
  control_.vm_disk_controller_type = "sata";
  control_.vm_disk_controller_model = "IntelAHCI";
  FAKE_CLOCK clock;
  STDERR_CAPTURE capture;
  EXPECT_EQ(control_.provision_vm(), ERR_EXTERNAL_COMMAND_FAILED);
  std::string log = capture.stop();
  EXPECT_NE(log.find("Error in add storage controller (fixed disk) for VM: -243\n"),
            std::string::npos)
      << log;
  // The tool's own message must reach the log too, since the wrapper's line gives only the step
  // and a number.
  EXPECT_NE(log.find("VBoxManage: error: Unknown option: --sataportcount\n"), std::string::npos);
  EXPECT_NE(replay().find("--hostiocache off --sataportcount 1 \n"), std::string::npos);
  EXPECT_NE(replay().find("--audio none \n"), std::string::npos);  // the form before 7.0
  EXPECT_EQ(replay().find("storageattach"), std::string::npos);
}

// Values the tool echoes back in the listing are no answers of its own.
TEST_F(Provisioning, EchoedDescriptionIsNotTakenForAnAnswer) {
  // The description comes back inside the VM's listing. If the wrapper searched the whole text for
  // error names, this VM would look unregistered or VirtualBox unreachable.
  control_.vm_description = "result VBOX_E_OBJECT_NOT_FOUND (0x80bb0001) RPC_S_SERVER_UNAVAILABLE";
  ASSERT_EQ(control_.provision_vm(), 0);
  STDERR_CAPTURE capture;
  EXPECT_EQ(control_.check_registration(), 0);
  // Nothing may be logged either, as the listing was read without trouble.
  EXPECT_EQ(capture.stop(), "");
  control_.poll_state(false);
  EXPECT_FALSE(control_.online);
  EXPECT_FALSE(control_.crashed);  // poweroff was read
}

// The counterpart of a host port of 0: a port that is already set goes into the forwarding rule as
// it is and is not replaced by a chosen one.
TEST_F(Provisioning, PresetHostPortIsKept) {
  control_.enable_network = true;
  control_.pf_guest_port = 80;
  control_.pf_host_port = 8080;
  ASSERT_EQ(control_.provision_vm(), 0);
  EXPECT_NE(replay().find("--natpf1 \"quarvel,tcp,127.0.0.1,8080,,80\" \n"), std::string::npos);
  EXPECT_EQ(control_.pf_host_port, 8080);
}

// Each row gives the host's CPU features, the client version, the result of an earlier run and the
// job's needs, then the expected decision. Acceleration is switched off with --hwvirtex off when
// the CPU has neither vmx nor svm, when the host itself runs under a hypervisor, or when
// extensions failed before. A 64-bit guest can't do without acceleration, so missing CPU support
// is an error there instead.
TEST_F(Provisioning, HardwareAccelerationDecision) {
  struct {
    const char* features;
    int major, minor, release;
    bool extensions_disabled;
    const char* cpus;
    const char* os;
    int result;
    bool hwvirtex_off;
    const char* message;
  } const cases[] = {
      {"fpu vmx", 8, 0, 0, false, "1", "Linux26_64", 0, false, ""},
      {"fpu sse", 8, 0, 0, false, "2", "Linux26", 0, true,
       "Hardware acceleration CPU extensions not detected."},
      {"fpu sse", 8, 0, 0, false, "2", "Linux26_64", ERR_INVALID_PARAMETER, false,
       "ERROR: Invalid configuration.  VM type requires acceleration"},
      {"vmx hypervisor", 8, 0, 0, false, "2", "Linux26", 0, true, "Running under Hypervisor."},
      {"svm", 7, 2, 15, false, "1", "Linux26", 0, true, "Legacy fallback configuration detected."},
      {"svm", 7, 2, 15, false, "2", "Linux26", 0, false, ""},
      {"svm", 7, 2, 16, true, "2", "Linux26", 0, true,
       "Hardware acceleration failed with previous execution."},
      {"svm", 7, 2, 16, false, "1", "Linux26", 0, false, ""},
  };
  // The legacy fallback needs both an older client and a single CPU: 7.2.15 with one CPU switches
  // acceleration off, while 7.2.15 with two CPUs, or 7.2.16 with one, leaves it on.
  int n = 0;
  for (const auto& c : cases) {
    // Written before the row's VBOX_CONTROL is made and used, so that its decision rests on this
    // row's host data.
    write_init_data("<major_version>" + std::to_string(c.major) +
                    "</major_version>\n<minor_version>" + std::to_string(c.minor) +
                    "</minor_version>\n<release>" + std::to_string(c.release) +
                    "</release>\n<vm_extensions_disabled>" + (c.extensions_disabled ? "1" : "0") +
                    "</vm_extensions_disabled>\n<host_info>\n<p_features>" + c.features +
                    "</p_features>\n</host_info>\n");
    VBOX_CONTROL control;
    // The VMs of earlier rows are not removed, so each row takes its own name and image, such as
    // talve_hw1 with disk1.vdi.
    control.vm_base_name = "talve_hw" + std::to_string(++n);
    control.cpu_count = c.cpus;
    control.os_name = c.os;
    control.memory_size_mb = "256";
    control.disk_image_file = "disk" + std::to_string(n) + ".vdi";
    control.hypervisor_version = "7.0.14";
    write_file(control.disk_image_file, "plain\n");
    unlink("vbox_replay.txt");
    STDERR_CAPTURE capture;
    EXPECT_EQ(control.provision_vm(), c.result) << c.features << " " << c.os;
    std::string log = capture.stop();
    // The row that ends in an error expects false here as well: the job is refused, not run
    // without acceleration.
    EXPECT_EQ(replay().find("--hwvirtex off") != std::string::npos, c.hwvirtex_off) << c.features;
    if (*c.message != '\0') {
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
    } else {
      // An empty message means acceleration stays on, so no line about disabling it may appear.
      EXPECT_EQ(log.find("Disabling VirtualBox hardware"), std::string::npos) << log;
    }
  }
}

TEST_F(Provisioning, HostileJobValuesArriveUnchangedOrAreRefused) {
  // The quotes try to close the argument and start a new command or option. Each value must reach
  // the tool as a single argument with its characters intact.
  control_.os_name = "Linux26\"; touch pwned; echo \"";
  control_.vm_description = "$(touch pwned) `touch pwned` & | > < \\ ' *";
  control_.vm_disk_controller_type = "ide\" --bogus \"";
  FAKE_CLOCK clock;  // the failing steps are retried
  STDERR_CAPTURE capture;
  // The unknown controller type fails only after the OS type and description were sent, so all
  // three values show up in the call log.
  EXPECT_NE(control_.provision_vm(), 0);  // the stand-in knows no such controller type
  std::string log = capture.stop();
  // Had a shell carried out any of the embedded commands, touch would have left this file in the
  // working directory.
  EXPECT_FALSE(path_exists("pwned"));
  std::string log_of_calls = calls();
  EXPECT_NE(log_of_calls.find("--ostype \"Linux26\\\"; touch pwned; echo \\\"\""),
            std::string::npos)
      << log_of_calls;
  EXPECT_NE(log_of_calls.find("--description \"$(touch pwned) `touch pwned` & | > < \\\\ ' *\""),
            std::string::npos)
      << log_of_calls;
  EXPECT_NE(log_of_calls.find("--add \"ide\\\" --bogus \\\"\""), std::string::npos) << log_of_calls;

  // Numeric fields are held to a stricter rule than text: a memory size that is not a number is
  // refused before VBoxManage is run.
  VBOX_CONTROL numbers;
  numbers.vm_base_name = "talve_numbers";
  numbers.os_name = "Linux26";
  numbers.cpu_count = "1";
  numbers.memory_size_mb = "512; touch pwned";
  numbers.disk_image_file = "vm_image.vdi";
  STDERR_CAPTURE refused;
  EXPECT_EQ(numbers.provision_vm(), ERR_INVALID_PARAMETER);
  EXPECT_NE(refused.stop().find("ERROR: modifymem: VBoxManage not run: the value \"512; touch "
                                "pwned\" is not a number\n"),
            std::string::npos);
  // Confirms that the value was not merely rejected by the tool but never reached it.
  EXPECT_EQ(calls().find("512;"), std::string::npos);
}

TEST_F(Provisioning, RemoveVmDetachesTheDiskBeforeDeletingTheVm) {
  ASSERT_EQ(control_.provision_vm(), 0);
  // Clears the provisioning commands, so the replay below is that of the removal alone.
  unlink("vbox_replay.txt");
  EXPECT_EQ(control_.remove_vm(false), 0);
  // The order matters: unregistervm --delete also deletes disks that are still attached, so the
  // controller, and the disk with it, goes first. The closing closemedium has no --delete and only
  // makes VirtualBox forget the image.
  EXPECT_EQ(replay(),
            "VBoxManage -q snapshot \"talve_test\" list \n"
            "VBoxManage -q bandwidthctl \"talve_test\" remove \"talve_test_net\" \n"
            "VBoxManage -q storagectl \"talve_test\" --name \"Hard Disk Controller\" --remove \n"
            "VBoxManage -q unregistervm \"talve_test\" --delete \n"
            "VBoxManage -q closemedium disk \"<slot>/vm_image.vdi\" \n");
  EXPECT_TRUE(path_exists("vm_image.vdi"));
  // The VM's own folder goes with its settings, while the image beside it stays.
  EXPECT_FALSE(path_exists("talve_test"));
  EXPECT_EQ(control_.check_registration(), ERR_NOT_FOUND);
}

// Unlike remove_vm(false), which keeps the image for another run, tear_down ends the slot's use of
// it and deletes the file.
TEST_F(Provisioning, TearDownDeletesTheImage) {
  FAKE_CLOCK clock;
  ASSERT_EQ(control_.provision_vm(), 0);
  control_.tear_down();
  EXPECT_FALSE(path_exists("vm_image.vdi"));
}

// Another VM under a different name holds the image this job needs. The image is known to
// VirtualBox while the job's own VM is not registered, so the holder has to be found through the
// disk.
TEST_F(Provisioning, StaleVmHoldingTheImageIsRemovedByUuid) {
  VBOX_CONTROL stale;
  stale.vm_base_name = "talve_stale";
  stale.os_name = "Linux26";
  stale.cpu_count = "1";
  stale.memory_size_mb = "128";
  stale.disk_image_file = "vm_image.vdi";
  stale.hypervisor_version = "7.0.14";
  ASSERT_EQ(stale.provision_vm(), 0);
  EXPECT_TRUE(control_.is_disk_image_known());
  EXPECT_EQ(control_.check_registration(), ERR_NOT_FOUND);
  EXPECT_EQ(control_.remove_stale_vm(), 0);
  EXPECT_NE(control_.vm_target, "talve_stale");  // addressed by its UUID
  // A UUID in text form is 32 hexadecimal digits and 4 hyphens, 36 characters. After the removal
  // control_ still addresses that UUID and not its own name.
  EXPECT_EQ(control_.vm_target.size(), 36u);
  EXPECT_EQ(stale.check_registration(), ERR_NOT_FOUND);
  EXPECT_TRUE(path_exists("vm_image.vdi"));  // the image itself stays
}

TEST_F(Provisioning, RegisterExistingSettingsFile) {
  ASSERT_EQ(control_.provision_vm(), 0);
  std::string command, output;
  // Without --delete only the registration goes and the settings file stays, which is the state
  // register_existing starts from.
  control_.vbm_run(command, output, "test", true, false, false, "unregistervm \"%s\" ",
                   {"talve_test"});
  EXPECT_TRUE(control_.has_settings_file());
  EXPECT_EQ(control_.check_registration(), ERR_NOT_FOUND);
  EXPECT_EQ(control_.register_existing(), 0);
  EXPECT_EQ(control_.check_registration(), 0);
}

// Being known means being registered with VirtualBox, not lying in the slot: the image is unknown
// while its file exists but no VM has used it, and also once the file is gone.
TEST_F(Provisioning, UnknownImageIsNotKnown) {
  EXPECT_FALSE(control_.is_disk_image_known());
  unlink("vm_image.vdi");
  EXPECT_FALSE(control_.is_disk_image_known());
}

}  // namespace
