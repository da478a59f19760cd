/*
 * Exercises the path from choosing the lock and socket files, through claiming them, to passing a
 * second start's arguments to the first. The fixture gives each test a fresh temporary folder, and
 * paths() names the same files on repeated calls, so claims within a test compete. A primary has
 * to be started before notify_primary can reach it; its callback runs on the serving thread, and
 * Received carries the activations back under a mutex. Some tests use raw sockets to play a
 * misbehaving client or a silent instance.
 */
#include "single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace lorq::shell::detail {
namespace {

namespace fs = std::filesystem;

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/lorq-instance-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    runtime_ = root_ / "run";
    fs::create_directory(runtime_);
    // Replaces the mode outright so the umask has no say. The folder must be owner-only, as
    // choose_instance_paths passes over one the group can read.
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override { fs::remove_all(root_); }

  InstancePaths paths() {
    // No data folder is offered, so the result can come from the runtime folder alone.
    auto chosen = choose_instance_paths("com.example.app", runtime_.c_str(), std::nullopt);
    EXPECT_TRUE(chosen.has_value());
    return chosen.value_or(InstancePaths{});
  }

  PrimaryInstance primary() {
    auto claim = claim_instance(paths());
    // The error is read when the claim failed and not otherwise, since error() needs a result that
    // holds one.
    EXPECT_TRUE(claim.has_value()) << (claim ? "" : claim.error());
    EXPECT_TRUE(std::holds_alternative<PrimaryInstance>(*claim));
    return std::move(std::get<PrimaryInstance>(*claim));
  }

  // Activations as the serving thread hands them over.
  struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Activation> activations;

    void add(Activation activation) {
      std::lock_guard lock(mutex);
      activations.push_back(std::move(activation));
      changed.notify_all();
    }
    bool wait_for(std::size_t count) {
      std::unique_lock lock(mutex);
      // The predicate is tested before sleeping, so activations that came in before the call
      // count. After ten seconds without enough of them it returns false instead of hanging the
      // run.
      return changed.wait_for(lock, std::chrono::seconds(10), [&] { return activations.size() >= count; });
    }
  };

  static NotifyOptions quick() {
    NotifyOptions options;
    options.attempts = 3;
    options.io_timeout = std::chrono::milliseconds(2000);
    // Retries follow each other without a real delay; the io_timeout above is still real time.
    options.sleep = [](std::chrono::milliseconds) {};
    return options;
  }

  fs::path root_;
  fs::path runtime_;
};

TEST_F(SingleInstance, UsesAPrivateRuntimeFolder) {
  auto chosen = choose_instance_paths("com.example.app", runtime_.c_str(), root_ / "data");
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_EQ(chosen->lock, runtime_ / "com.example.app.lock");
  EXPECT_EQ(chosen->socket, runtime_ / "com.example.app.sock");
  // The data folder must not be created as a side effect when the runtime folder will do.
  EXPECT_FALSE(fs::exists(root_ / "data"));
}

TEST_F(SingleInstance, FallsBackToTheDataFolderWhenTheRuntimeFolderIsUnusable) {
  fs::path open_dir = root_ / "open";
  fs::create_directory(open_dir);
  // Mode 0750: the group may list and enter it, which is enough to make it unusable as a runtime
  // folder.
  fs::permissions(open_dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  std::string relative = "run";
  std::string missing = (root_ / "missing").string();
  // Unset, empty, relative, missing and group-readable, in that order; each must lead to the data
  // folder.
  for (const char* runtime : {static_cast<const char*>(nullptr), "", relative.c_str(), missing.c_str(),
                              static_cast<const char*>(open_dir.c_str())}) {
    // Neither level exists in the first round, so the parent folder has to be created as well.
    auto data = root_ / "data" / "deeper";
    auto chosen = choose_instance_paths("com.example.app", runtime, data);
    ASSERT_TRUE(chosen.has_value()) << (runtime != nullptr ? runtime : "(unset)");
    EXPECT_EQ(chosen->socket, data / "com.example.app.sock");
    // The data folder is made owner-only when it is the one used.
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

TEST_F(SingleInstance, RefusesWhatCannotHoldTheSocket) {
  EXPECT_FALSE(choose_instance_paths("com.example.app", nullptr, std::nullopt).has_value());
  EXPECT_FALSE(choose_instance_paths("com.example.app", nullptr, fs::path("relative/data")).has_value());
  // A Unix socket address on Linux has 108 bytes for its path. This folder's name takes 120 alone,
  // so the folder is private and valid yet cannot hold the socket.
  fs::path long_dir = runtime_ / std::string(120, 'x');
  fs::create_directory(long_dir);
  fs::permissions(long_dir, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_FALSE(choose_instance_paths("com.example.app", long_dir.c_str(), std::nullopt).has_value());
  // The identifier becomes a file name: an empty one, one with a slash and one with a leading dot
  // are refused even in a good folder.
  for (const char* bad : {"", "a/b", ".hidden"}) {
    EXPECT_FALSE(choose_instance_paths(bad, runtime_.c_str(), std::nullopt).has_value()) << bad;
  }
}

TEST(Activation, RoundTripsArgumentsAndFolder) {
  Activation activation{{"--flag", "two words", "", "ünïcode"}, "/home/user/some dir"};
  std::string line = encode_activation(activation);
  ASSERT_TRUE(line.ends_with("\n"));
  // The line feed marks the end of the message, so it may not occur earlier in the text.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // decode_activation takes the line without its line feed.
  auto decoded = decode_activation(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(*decoded, activation);
}

TEST(Activation, ReplacesTextThatIsNotUtf8) {
  // The literal is split because a hex escape runs on through hex digits: "\xffb" would be read as
  // one escape, not as a byte followed by b.
  std::string line = encode_activation(Activation{{std::string("a\xff"
                                                               "b")},
                                                  "/"});
  auto decoded = decode_activation(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  // The stray byte comes back as U+FFFD, three bytes in UTF-8, with its neighbours kept.
  EXPECT_EQ(decoded->args.at(0),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(Activation, RefusesOtherShapes) {
  // Covers text that is not JSON, absent keys, args that is no array or holds a number, and an
  // extra key. The shape has to match exactly.
  for (const char* line : {"", "ok", "{}", R"({"args":"x","cwd":"/"})", R"({"args":[1],"cwd":"/"})",
                           R"({"args":[],"cwd":"/","more":1})", R"({"args":[]})"}) {
    EXPECT_FALSE(decode_activation(line).has_value()) << line;
  }
}

TEST_F(SingleInstance, SecondClaimFindsTheFirst) {
  PrimaryInstance first = primary();
  auto second = claim_instance(paths());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(std::holds_alternative<SecondaryInstance>(*second));
  EXPECT_EQ(fs::status(paths().socket).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Stopping gives up the claim and removes the socket while the object still exists, so the third
  // claim becomes primary without waiting for its destructor.
  first.stop();
  EXPECT_FALSE(fs::exists(paths().socket));
  auto third = claim_instance(paths());
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_TRUE(std::holds_alternative<PrimaryInstance>(*third));
}

TEST_F(SingleInstance, ReplacesASocketLeftBehind) {
  // An ordinary file sits where the socket belongs. Binding to an existing path fails, so the
  // claim has to clear it away first.
  std::ofstream(paths().socket) << "stale";
  PrimaryInstance first = primary();
  Received received;
  ASSERT_TRUE(first.start([&](Activation a) { received.add(std::move(a)); }).has_value());
  ASSERT_TRUE(notify_primary(paths().socket, Activation{{}, "/"}, quick()).has_value());
  EXPECT_TRUE(received.wait_for(1));
}

TEST_F(SingleInstance, HandsTheSecondStartToTheFirst) {
  PrimaryInstance first = primary();
  Received received;
  ASSERT_TRUE(first.start([&](Activation a) { received.add(std::move(a)); }).has_value());

  Activation one{{"--one"}, "/tmp"};
  Activation two{{}, "/"};
  ASSERT_TRUE(notify_primary(paths().socket, one, quick()).has_value());
  ASSERT_TRUE(notify_primary(paths().socket, two, quick()).has_value());
  ASSERT_TRUE(received.wait_for(2));
  // The second notification is sent after the first has returned, so the order is fixed. With both
  // received, nothing more is due to be added while the vector is read without the lock.
  EXPECT_EQ(received.activations.at(0), one);
  EXPECT_EQ(received.activations.at(1), two);
}

TEST_F(SingleInstance, IgnoresWhatIsNotAnActivation) {
  PrimaryInstance first = primary();
  Received received;
  ASSERT_TRUE(first.start([&](Activation a) { received.add(std::move(a)); }).has_value());

  // Returns what recv gave: 0 when the instance closed the connection, negative on an error, and
  // positive if it answered, which the checks below rule out.
  auto send_raw = [&](const std::string& bytes, bool close_write) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, paths().socket.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // The instance may hang up before the long message is through. MSG_NOSIGNAL turns that into
      // an error return; otherwise SIGPIPE would end the test program.
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // Ends the sending side alone, so the instance sees the end of input while an answer could
    // still be received.
    if (close_write) ::shutdown(fd, SHUT_WR);
    char answer[8] = {};
    ssize_t got = ::recv(fd, answer, sizeof(answer), 0);
    ::close(fd);
    return got;
  };
  EXPECT_LE(send_raw("not json\n", false), 0);
  EXPECT_LE(send_raw(R"({"args":[],"cwd":"/"})", true), 0);  // no line feed before the end
  EXPECT_LE(send_raw(std::string(70 * 1024, 'a') + "\n", false), 0);

  // The instance still answers a real second start afterwards, and only that one arrived.
  ASSERT_TRUE(notify_primary(paths().socket, Activation{{"real"}, "/"}, quick()).has_value());
  // The real start is sent last, so once it is in, a wrongly accepted earlier message would show
  // up in the count.
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.activations.size(), 1U);
  EXPECT_EQ(received.activations.front().args, std::vector<std::string>{"real"});
}

TEST_F(SingleInstance, SecondStartRetriesWhileTheFirstIsNotListeningYet) {
  int sleeps = 0;
  NotifyOptions options = quick();
  options.attempts = 4;
  options.sleep = [&](std::chrono::milliseconds delay) {
    EXPECT_EQ(delay, options.retry_delay);
    ++sleeps;
  };
  // No instance has claimed these paths, so there is no socket and connecting fails on each
  // attempt.
  auto sent = notify_primary(paths().socket, Activation{{}, "/"}, options);
  ASSERT_FALSE(sent.has_value());
  EXPECT_NE(sent.error().find("cannot connect to the running instance"), std::string::npos) << sent.error();
  // Four attempts have three gaps between them; there is no sleep after the last failure.
  EXPECT_EQ(sleeps, 3);
}

TEST_F(SingleInstance, SecondStartFailsWhenTheFirstDoesNotAnswer) {
  // A listener that accepts and never answers.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, paths().socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // The kernel completes connections into the listen queue without an accept call, so the client
  // connects and then waits for an answer.
  ASSERT_EQ(::listen(fd, 1), 0);
  NotifyOptions options = quick();
  // Shortened from the two seconds of quick(), since this test has to sit the timeout out.
  options.io_timeout = std::chrono::milliseconds(200);
  auto sent = notify_primary(paths().socket, Activation{{}, "/"}, options);
  ::close(fd);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "the running instance did not answer");
}

}  // namespace
}  // namespace lorq::shell::detail
