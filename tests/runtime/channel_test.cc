/*
 * Exercises the shared-memory channels that carry short texts between a client and its job, one
 * pending message per channel. A send succeeds only on an empty channel and marks it full; a
 * receive copies the text out and empties it, which lets the next send through. Three tests start
 * from a reset CLIENT_SHM, while the other two work on raw bytes to fix the layout and the
 * handling of unterminated text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/client_shm.h"

namespace {

TEST(Channel, LongTextsAreCutTo1022Characters) {
  CLIENT_SHM shm;
  client_shm_reset(shm);
  std::string whole(1022, 'w');
  ASSERT_TRUE(channel_send(shm.status_out, whole.c_str()));
  // Room for 1022 characters and the terminating NUL.
  char out[1023];
  ASSERT_TRUE(channel_receive(shm.status_out, out));
  EXPECT_EQ(std::string(out), whole);
  std::string longer(1500, 'l');
  ASSERT_TRUE(channel_send(shm.status_out, longer.c_str()));
  ASSERT_TRUE(channel_receive(shm.status_out, out));
  EXPECT_EQ(std::string(out), longer.substr(0, 1022));
}

TEST(Channel, OneMessageAtATime) {
  CLIENT_SHM shm;
  client_shm_reset(shm);
  EXPECT_TRUE(channel_send(shm.control_in, "first"));
  EXPECT_FALSE(channel_send(shm.control_in, "second"));
  char out[1023] = "untouched";
  ASSERT_TRUE(channel_receive(shm.control_in, out));
  EXPECT_STREQ(out, "first");
  // Restores the marker, to show that a receive from an empty channel leaves the caller's buffer
  // alone.
  strcpy(out, "untouched");
  EXPECT_FALSE(channel_receive(shm.control_in, out));
  EXPECT_STREQ(out, "untouched");
  // Unlike channel_send, a forced send replaces an unread message, so "b" is received and "a" is
  // lost.
  channel_force_send(shm.control_in, "a");
  channel_force_send(shm.control_in, "b");
  ASSERT_TRUE(channel_receive(shm.control_in, out));
  EXPECT_STREQ(out, "b");
}

TEST(Channel, EmptyTextIsAMessage) {
  CLIENT_SHM shm;
  client_shm_reset(shm);
  EXPECT_TRUE(channel_send(shm.heartbeat_in, ""));
  char out[1023] = "x";
  EXPECT_TRUE(channel_receive(shm.heartbeat_in, out));
  EXPECT_STREQ(out, "");
}

TEST(Channel, ByteLayoutSeenFromTheClient) {
  unsigned char raw[8192] = {};
  CLIENT_SHM* shm = reinterpret_cast<CLIENT_SHM*>(raw);
  struct {
    SHM_CHANNEL* channel;
    size_t offset;
  } const channels[] = {
      {&shm->control_in, 0},        {&shm->reserved_1, 1024},      {&shm->reserved_2, 2048},
      {&shm->graphics_out, 3072},   {&shm->heartbeat_in, 4096},    {&shm->status_out, 5120},
      {&shm->trickle_up_out, 6144}, {&shm->trickle_down_in, 7168},
  };
  for (const auto& c : channels) {
    ASSERT_TRUE(channel_send(*c.channel, "hi"));
    EXPECT_EQ(raw[c.offset], 1) << c.offset;
    // Three bytes, so that the NUL after "hi" is compared too.
    EXPECT_EQ(memcmp(raw + c.offset + 1, "hi", 3), 0) << c.offset;
    char out[1023];
    ASSERT_TRUE(channel_receive(*c.channel, out));
    EXPECT_EQ(raw[c.offset], 0) << c.offset;
  }
}

TEST(Channel, UnterminatedTextFromAPeerIsCut) {
  CLIENT_SHM shm;
  // Leaves no NUL anywhere in the channel, so the receive itself must end the text.
  memset(static_cast<void*>(&shm), 'x', sizeof shm);
  shm.control_in.full = 1;
  char out[1023];
  ASSERT_TRUE(channel_receive(shm.control_in, out));
  EXPECT_EQ(strlen(out), 1022u);
}

}  // namespace
