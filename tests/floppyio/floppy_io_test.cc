/*
 * Checks the two-way mailbox that a host and a guest share through one floppy image. A send puts
 * zero-terminated text in the sender's area and raises its control byte; the reader takes the text
 * and lowers the byte, and F_GUESTVIEW swaps the two sides. With F_HANDSHAKE a send also waits for
 * the byte to fall. The tests look at the raw image between calls, and the waits run on replaced
 * clocks, so a 5 s timeout costs no real time.
 */
#include "floppyio/floppy_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/test_support.h"

namespace {

// Two text areas of 14335 bytes and two control bytes: 2 * 14335 + 2 = 28672.
constexpr size_t kImage = 28672;

class FloppyIOTest : public ::testing::Test {
 protected:
  std::string image() { return read_file("floppy.img"); }
  TEMP_DIR dir_;
};

TEST_F(FloppyIOTest, NewImageIsZeroed) {
  FloppyIO floppy("floppy.img", 0);
  EXPECT_TRUE(floppy.ready());
  EXPECT_EQ(image(), std::string(kImage, '\0'));
  EXPECT_EQ(floppy.ofs_output, 0);
  EXPECT_EQ(floppy.ofs_input, 14335);
  EXPECT_EQ(floppy.ofs_ctrl_out, 28670);
  EXPECT_EQ(floppy.ofs_ctrl_in, 28671);
  EXPECT_EQ(floppy.timeout, 5);
}

TEST_F(FloppyIOTest, OpeningFlags) {
  std::string kept(kImage, 'k');
  struct {
    int flags;
    bool existing;
    bool zeroed;
  } const cases[] = {
      {0, true, true},
      {F_NOCREATE | F_NOZERO, true, false},
      {F_NOCREATE, true, true},
      {F_NOCREATE | F_NOZERO, false, true},  // created, so zeroed anyway
  };
  for (const auto& c : cases) {
    // Without this, the image of the case before would still be there and the last case would not
    // test creation.
    unlink("floppy.img");
    if (c.existing) write_file("floppy.img", kept);
    FloppyIO floppy("floppy.img", c.flags);
    EXPECT_TRUE(floppy.ready()) << c.flags;
    EXPECT_EQ(image(), c.zeroed ? std::string(kImage, '\0') : kept) << c.flags;
  }
}

TEST_F(FloppyIOTest, SendPlacesTheTextAndRaisesTheByte) {
  FloppyIO floppy("floppy.img", 0);
  EXPECT_EQ(floppy.send("hello"), 5);
  std::string bytes = image();
  EXPECT_EQ(bytes.substr(0, 6), std::string("hello\0", 6));
  EXPECT_EQ(bytes[28670], 1);
  EXPECT_EQ(bytes[28671], 0);
  // An empty send still clears the area: nothing of the earlier text remains.
  EXPECT_EQ(floppy.send(""), 0);
  EXPECT_EQ(image().substr(0, 14335), std::string(14335, '\0'));
  // The last byte of the 14335 is kept for the closing zero, so 20000 bytes are cut to 14334, and
  // the return value tells the caller.
  EXPECT_EQ(floppy.send(std::string(20000, 'x')), 14334);
  bytes = image();
  EXPECT_EQ(bytes.substr(0, 14334), std::string(14334, 'x'));
  EXPECT_EQ(bytes[14334], 0);
  EXPECT_EQ(bytes[14335], 0);  // the input area is untouched
}

TEST_F(FloppyIOTest, GuestViewSwapsTheAreas) {
  FloppyIO host("floppy.img", 0);
  FloppyIO guest("floppy.img", F_NOCREATE | F_NOZERO | F_GUESTVIEW);
  ASSERT_TRUE(guest.ready());
  EXPECT_EQ(host.send("to the guest"), 12);
  std::string received;
  EXPECT_EQ(guest.receive(&received), 12);
  EXPECT_EQ(received, "to the guest");
  EXPECT_EQ(image()[28670], 0);  // lowered by the reader
  // The guest's output is the host's input area, so the text lands at 14335 and the byte at 28671
  // goes up.
  EXPECT_EQ(guest.send("to the host"), 11);
  EXPECT_EQ(image().substr(14335, 11), "to the host");
  EXPECT_EQ(image()[28671], 1);
  EXPECT_EQ(host.receive(), "to the host");
  EXPECT_EQ(image()[28671], 0);
}

TEST_F(FloppyIOTest, AreaWithoutZeroIsReadWhole) {
  FloppyIO host("floppy.img", 0);
  std::string bytes = image();
  // With no zero to end the text, the area's length must stop the read, or the control bytes at
  // 28670 would follow into the result.
  bytes.replace(14335, 14335, std::string(14335, 'z'));
  write_file("floppy.img", bytes);
  std::string received;
  EXPECT_EQ(host.receive(&received), 14335);
  EXPECT_EQ(received, std::string(14335, 'z'));
}

TEST_F(FloppyIOTest, HandshakeTimesOutAndErrorsNest) {
  FAKE_CLOCK clock;
  FloppyIO floppy("floppy.img", F_HANDSHAKE);
  double start = clock.now();
  EXPECT_EQ(floppy.send("nobody reads"), -2);
  EXPECT_GT(clock.now() - start, 5.0 - 1.0);
  EXPECT_LE(clock.now() - start, 6.5);
  EXPECT_EQ(image()[28670], 1);  // the text stays waiting
  EXPECT_EQ(floppy.error_code, -2);
  EXPECT_FALSE(floppy.ready());
  // An error lasts until clear_error(): the next send is refused with -4 and carries the earlier
  // message in parentheses.
  EXPECT_EQ(floppy.send("again"), -4);
  EXPECT_EQ(floppy.error_str, "Stream is not ready! (Timed-out while waiting for sync!)");
  floppy.clear_error();
  EXPECT_TRUE(floppy.ready());
}

TEST_F(FloppyIOTest, HandshakeCompletesWhenThePeerReads) {
  FloppyIO floppy("floppy.img", F_HANDSHAKE);
  // A peer that answers from inside the wait: the clock's pause reads the
  // area and lowers the byte, as the guest would.
  class PEER_CLOCK final : public CLOCK {
   public:
    PEER_CLOCK() : previous_(set_clock(this)) {}
    ~PEER_CLOCK() override { set_clock(previous_); }
    double now() override { return time_; }
    void pause(long, long) override {
      // Time moves on with every pause, so a handshake that never completed would still reach its
      // timeout instead of looping for good.
      time_ += 0.25;
      // F_NOZERO matters here: opening the image without it would wipe the text before it is read.
      FloppyIO guest("floppy.img", F_NOCREATE | F_NOZERO | F_GUESTVIEW);
      guest.receive(&received);
    }
    std::string received;

   private:
    CLOCK* previous_;
    double time_ = 100;
  } peer;
  EXPECT_EQ(floppy.send("ping"), 4);
  EXPECT_EQ(peer.received, "ping");
}

TEST_F(FloppyIOTest, ExceptionsWhenAsked) {
  FAKE_CLOCK clock;
  FloppyIO floppy("floppy.img", F_HANDSHAKE | F_THROW);
  try {
    floppy.send("x");
    // Reached when send() returns normally; without it a missing exception would pass unnoticed.
    FAIL() << "no exception";
  } catch (const FloppyIOException& error) {
    EXPECT_EQ(error.code, -2);
    EXPECT_EQ(error.message, "Timed-out while waiting for sync!");
    EXPECT_STREQ(error.what(), "Timed-out while waiting for sync!. Error code = -2");
  }
}

TEST_F(FloppyIOTest, ImageDescriptorIsCloseOnExec) {
  FloppyIO floppy("floppy.img", 0);
  ASSERT_GE(floppy.fd, 0);
  EXPECT_NE(fcntl(floppy.fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(FloppyIOTest, WriteThatFailsIsReportedNotTakenForSuccess) {
  // /dev/full takes no byte: every write fails as on a full disk.
  FloppyIO floppy("/dev/full", F_NOCREATE | F_NOZERO);
  // F_NOZERO keeps the opening from writing, so the first failure comes from send().
  ASSERT_TRUE(floppy.ready());
  EXPECT_EQ(floppy.send("lost"), -1);
  EXPECT_EQ(floppy.error_str, "I/O Stream reported no-good state while sending!");
  EXPECT_EQ(floppy.send("again"), -4);
  FloppyIO zeroed("/dev/full", F_NOCREATE);  // the zeroing write fails too
  EXPECT_FALSE(zeroed.ready());
}

TEST_F(FloppyIOTest, UnopenableImageIsAnError) {
  FloppyIO floppy("no/such/dir/floppy.img", 0);
  EXPECT_FALSE(floppy.ready());
  EXPECT_EQ(floppy.error_code, -3);
  EXPECT_EQ(floppy.error_str, "Error while creating floppy I/O file!");
  EXPECT_EQ(floppy.send("x"), -4);
  FloppyIO missing("no/such/dir/floppy.img", F_NOCREATE);
  EXPECT_EQ(missing.error_str,
            "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE "
            "was specified!");
}

}  // namespace
