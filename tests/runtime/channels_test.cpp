// Buffered output channels: data arrives whole, the list of open channels,
// a refusing descriptor, a blocked write that gives the runtime up, and
// writers that are outside the runtime.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <thread>

#include "host_fixture.h"

using namespace host_test;

namespace {

struct pipe_fds {
  int read_end = -1, write_end = -1;
  pipe_fds() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~pipe_fds() {
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
  }
};

// Reads until `want` bytes came or the deadline passed.
bool is_open_channel(kest_channel* ch) {
  for (kest_channel* c = kest_all_opened_channels; c != nullptr; c = c->next)
    if (c == ch) return true;
  return false;
}

TEST_F(HostTest, ChannelDeliversEverythingWrittenAndLeavesTheListOnClose) {
  pipe_fds p;
  kest_channel* ch = kest_channel_open_fd(p.write_end);
  ASSERT_NE(ch, nullptr);
  EXPECT_TRUE(is_open_channel(ch));

  // More than one buffer's worth, in uneven pieces.
  std::string expected;
  for (int i = 0; expected.size() < 3 * KEST_CHANNEL_BUFFER + 17; i++) {
    std::string piece = "piece " + std::to_string(i) + std::string((size_t)(i % 97), '.') + "\n";
    kest_channel_write(ch, piece.data(), piece.size());
    expected += piece;
  }
  kest_channel_write_string(ch, "tail");
  expected += "tail";
  kest_channel_flush(ch);
  EXPECT_EQ(read_from(p.read_end, expected.size()), expected);

  kest_channel_write_string(ch, "flushed by the process-wide flush");
  kest_flush_all_channels();
  EXPECT_EQ(read_from(p.read_end, 33), "flushed by the process-wide flush");

  kest_channel_write_string(ch, "flushed by close");
  kest_channel_close(ch);
  EXPECT_EQ(read_from(p.read_end, 16), "flushed by close");
  EXPECT_FALSE(is_open_channel(ch));
  EXPECT_NE(fcntl(p.write_end, F_GETFD), -1) << "closing a channel keeps its descriptor";
}

TEST_F(HostTest, ChannelOnARefusingDescriptorRaisesSystemError) {
  signal(SIGPIPE, SIG_IGN);
  pipe_fds p;
  close(p.read_end);
  p.read_end = -1;
  kest_channel* ch = kest_channel_open_fd(p.write_end);
  ASSERT_NE(ch, nullptr);
  value r = protect([&] {
    kest_channel_write_string(ch, "nobody reads this");
    kest_channel_flush(ch);
    return kest_unit;
  });
  value exn = exception_of(r);
  EXPECT_TRUE(kest_exception_is(exn, KEST_EXN_SYSTEM_ERROR)) << formatted(exn);
  // The channel stays usable for closing, whatever it still buffers.
  protect([&] {
    kest_channel_close(ch);
    return kest_unit;
  });
  EXPECT_FALSE(is_open_channel(ch));
}

// A domain writes into a pipe nobody drains: once the pipe is full it blocks,
// and collections in another domain must still complete.
TEST_F(HostTest, BlockedChannelWriteGivesTheRuntimeUp) {
  watchdog dog("collection beside a blocked write");
  pipe_fds p;
  int capacity = fcntl(p.write_end, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  constexpr size_t kChunk = 1000;
  const size_t total = ((size_t)capacity * 3 / kChunk + 1) * kChunk;
  std::atomic<bool> wrote_all{false};
  body writer = [&] {
    kest_channel* ch = kest_channel_open_fd(p.write_end);
    std::string chunk(kChunk, 'w');
    for (size_t done = 0; done < total; done += chunk.size()) kest_channel_write(ch, chunk.data(), chunk.size());
    kest_channel_close(ch);
    wrote_all = true;
    return kest_unit;
  };
  value h = kest_domain_spawn(closure_of(&writer));
  kest_local_roots guard(h);
  ASSERT_TRUE(wait_until([&] {
    int queued = 0;
    ioctl(p.read_end, FIONREAD, &queued);
    return queued >= capacity;
  }));
  const uint64_t before = kest_gc_stats().collections;
  kest_collect();
  kest_collect();
  EXPECT_EQ(kest_gc_stats().collections - before, 2u);
  EXPECT_FALSE(wrote_all.load());
  std::string got;
  {
    kest_blocking_section outside;
    got = read_from(p.read_end, total);
  }
  EXPECT_EQ(got.size(), total);
  EXPECT_EQ(kest_domain_join(h), kest_unit);
  EXPECT_TRUE(wrote_all.load());
}

// A thread outside the runtime (in a blocking section, or bound to no domain)
// may write; the flushes its writes cause must not try to give up a runtime it
// does not hold.
TEST_F(HostTest, ThreadsOutsideTheRuntimeWriteThroughFullBuffers) {
  watchdog dog("writes from outside the runtime");
  pipe_fds p;
  kest_channel* ch = kest_channel_open_fd(p.write_end);
  const std::string chunk(3 * KEST_CHANNEL_BUFFER + 5, 'o');
  {
    kest_blocking_section outside;
    kest_channel_write(ch, chunk.data(), chunk.size());
    kest_channel_flush(ch);
    std::thread([&] {
      kest_channel_write(ch, chunk.data(), chunk.size());
      kest_channel_flush(ch);
    }).join();
    EXPECT_EQ(read_from(p.read_end, 2 * chunk.size()), chunk + chunk);
  }
  // The runtime is still this thread's, and the channel still works.
  kest_collect();
  kest_channel_write_string(ch, "inside");
  kest_channel_close(ch);
  EXPECT_EQ(read_from(p.read_end, 6), "inside");
}

// A writer cancelled while its flush blocks in write(2): the channel stays
// usable, and every write that returned before the cancellation arrives
// whole.
TEST_F(HostTest, ChannelWriterCancelledInABlockedWriteLeavesTheChannelUsable) {
  watchdog dog("a write after a writer's cancellation");
  pipe_fds p;
  const int capacity = fcntl(p.write_end, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  kest_channel* ch = kest_channel_open_fd(p.write_end);
  struct writer_state {
    kest_channel* ch;
    std::string chunk = std::string(KEST_CHANNEL_BUFFER + 1, 'c');  // each write flushes
    std::atomic<size_t> returned{0};
  } w{ch};
  pthread_t writer;
  // Bound to no domain: its flushes have no runtime to give up.
  ASSERT_EQ(pthread_create(
                &writer, nullptr,
                [](void* arg) -> void* {
                  auto* w = (writer_state*)arg;
                  for (;;) {
                    kest_channel_write(w->ch, w->chunk.data(), w->chunk.size());
                    w->returned++;
                    pthread_testcancel();
                  }
                },
                &w),
            0);
  ASSERT_TRUE(wait_until([&] {
    int queued = 0;
    ioctl(p.read_end, FIONREAD, &queued);
    return queued >= capacity;
  }));
  pthread_cancel(writer);  // its flush is blocked in write(2) on the full pipe
  std::string got;
  {
    kest_blocking_section outside;
    std::thread drain([&] {
      std::string part;
      while ((part = read_from(p.read_end, 1)).size() > 0) {
        got += part;
        if (got.size() >= 5 && got.compare(got.size() - 5, 5, "|tail") == 0) break;
      }
    });
    pthread_join(writer, nullptr);
    kest_channel_write_string(ch, "|tail");
    kest_channel_flush(ch);
    drain.join();
  }
  // The cancellation acts only between writes, so the call it caught in
  // write(2) returned too.
  std::string expected;
  for (size_t i = 0; i < w.returned.load(); i++) expected += w.chunk;
  EXPECT_EQ(got.size(), expected.size() + 5);
  EXPECT_TRUE(got == expected + "|tail") << "lost or cut data";
  kest_channel_close(ch);
}

}  // namespace
