/*
 * Drives the console's output queue against a small pipe put in place of standard output, so that
 * a slow or absent reader can be produced at will. Stdout_Pipe swaps the pipe in for its lifetime
 * and gathers what is read; the tests start the queue, put lines, stop it and compare the gathered
 * text. They cover whole lines in order from several threads, counted and reported drops, and a
 * stop that runs into its time limit. Standard output belongs to the whole process, so each test
 * stops the queue before its pipe goes away.
 */
#include "support/console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Standard output as a pipe of the smallest size while the object lives; the test reads it
// when it chooses to, with a deadline.
class Stdout_Pipe {
 public:
  // Once the pipe's 4096 bytes are unread it takes no more until the test reads, which is how
  // output is held up. The read end is non-blocking so that Read can drain it and return.
  Stdout_Pipe() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    ::fcntl(pipe_[1], F_SETPIPE_SZ, 4096);
    ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(pipe_[1], STDOUT_FILENO);
  }
  // A copy would close the same descriptors twice.
  Stdout_Pipe(const Stdout_Pipe&) = delete;
  Stdout_Pipe& operator=(const Stdout_Pipe&) = delete;
  ~Stdout_Pipe() {
    Restore();
    ::close(pipe_[0]);
  }

  // Reads what is there, then waits up to the timeout for more until `until` has been read.
  std::string Read(std::chrono::milliseconds timeout, const std::string& until = "") {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(pipe_[0], chunk, sizeof chunk)) > 0) {
        text_.append(chunk, static_cast<size_t>(n));
      }
      // Without a text to look for, one drain is enough and the timeout plays no part.
      if (until.empty() || text_.find(until) != std::string::npos) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The remainder is cut to whole milliseconds, so less than 1 ms left ends the wait too.
      if (left.count() <= 0) break;
      pollfd fd{pipe_[0], POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
    }
    return text_;
  }

  // Standard output back as it was; the pipe's write end closed.
  void Restore() {
    // saved_ doubles as the flag for a swapped output, so a second call does nothing.
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(pipe_[1]);
    saved_ = -1;
  }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
  // Keeps everything read since construction. Read returns all of it, so a text split over two
  // reads is still found.
  std::string text_;
};

std::vector<std::string> Lines_Of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ConsoleQueue, LinesOfManyThreadsComeWholeAndInOrder) {
  Stdout_Pipe out;
  // The counter is not reset between tests, so only the difference counts.
  const uint64_t dropped_before = console::Dropped_Lines();
  console::Start_Queue();
  // A read all along, so that nothing needs to be dropped.
  std::string text;
  std::thread reader([&] { text = out.Read(20s, "the end\n"); });
  constexpr int Threads = 4;
  constexpr int Lines = 200;
  std::string table = "TABLE\n";  // one entry of many lines, longer than a pipe write
  for (int i = 0; i < 400; ++i) table += "row " + std::to_string(i) + " of the table\n";
  std::vector<std::thread> writers;
  for (int t = 0; t < Threads; ++t) {
    writers.emplace_back([t, &table] {
      for (int k = 0; k < Lines; ++k) {
        console::Put_Line("thread " + std::to_string(t) + " line " + std::to_string(k));
        if (t == 0 && k == Lines / 2) console::Put(table);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  console::Stop_Queue("the end", 20s);
  reader.join();

  const std::vector<std::string> lines = Lines_Of(text);
  std::vector<int> next(Threads, 0);
  const std::regex line(R"(thread (\d) line (\d+))");
  size_t i = 0;
  for (; i < lines.size() && lines[i] != "the end"; ++i) {
    std::smatch match;
    if (lines[i] == "TABLE") {
      // The table was put as one entry, so its 400 rows must follow each other with no other
      // thread's line in between.
      for (int r = 0; r < 400; ++r) {
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[++i], "row " + std::to_string(r) + " of the table");
      }
      continue;
    }
    ASSERT_TRUE(std::regex_match(lines[i], match, line)) << lines[i];
    const int t = std::stoi(match[1]);
    EXPECT_EQ(std::stoi(match[2]), next[t]) << lines[i];
    next[t] = std::stoi(match[2]) + 1;
  }
  EXPECT_EQ(next, std::vector<int>(Threads, Lines));
  EXPECT_EQ(i + 1, lines.size()) << "the last line is the stop's";
  EXPECT_EQ(console::Dropped_Lines(), dropped_before);
}

TEST(ConsoleQueue, AFullQueueDropsAndCountsAndSaysSoOnceDrained) {
  Stdout_Pipe out;  // nobody reads it for now
  const uint64_t dropped_before = console::Dropped_Lines();
  console::Start_Queue();
  constexpr int Lines = 3000;  // far beyond the pipe's 4 KiB and the queue's 1,000 entries
  for (int k = 0; k < Lines; ++k) console::Put_Line("line " + std::to_string(k));
  const uint64_t dropped = console::Dropped_Lines() - dropped_before;
  // A line takes at least 7 bytes with its newline, so dividing by 6 overstates what the pipe can
  // hold. With 1,000 queued and 682 in the pipe, at least 1318 of the 3000 must be dropped.
  EXPECT_GE(dropped, static_cast<uint64_t>(Lines - console::Queue_Capacity - 4096 / 6));

  const std::string note = "(" + std::to_string(dropped) + " console lines dropped)\n";
  // Reading makes room in the pipe, so the queue drains and the note about the drops follows.
  std::string text = out.Read(20s, note);
  console::Put_Line("after");
  console::Stop_Queue("", 20s);
  text = out.Read(20s, "after\n");

  const std::vector<std::string> lines = Lines_Of(text);
  ASSERT_GE(lines.size(), 2u);
  int previous = -1;
  // The last two lines are the note and "after", and are checked separately below.
  for (size_t i = 0; i + 2 < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind("line ", 0), 0u) << lines[i];
    const int k = std::stoi(lines[i].substr(5));
    // Drops may leave gaps, but the numbers must still rise.
    EXPECT_GT(k, previous);
    previous = k;
  }
  EXPECT_EQ(lines[lines.size() - 2] + "\n", note);
  EXPECT_EQ(lines.back(), "after");
  EXPECT_EQ(lines.size() - 2 + dropped, static_cast<size_t>(Lines))
      << "every line is written or counted";
}

TEST(ConsoleQueue, StopGivesUpWhatNobodyReadsAndLaterLinesAreWrittenDirectly) {
  Stdout_Pipe out;  // nobody reads it until the queue has stopped
  console::Start_Queue();
  for (int k = 0; k < 2000; ++k) console::Put_Line("line " + std::to_string(k));
  console::Stop_Queue("stopped", 100ms);  // returns although the output never drains
  std::string text = out.Read(0ms);
  const std::vector<std::string> lines = Lines_Of(text);
  ASSERT_FALSE(lines.empty());
  // Lines_Of would list a last line without its newline like a whole one, so the end is checked on
  // the raw text.
  EXPECT_EQ(text.back(), '\n') << "a line was cut";
  for (size_t k = 0; k < lines.size(); ++k) EXPECT_EQ(lines[k], "line " + std::to_string(k));
  console::Put_Line("direct");
  // Read returns the earlier text as well, so the direct line must be the only addition and
  // nothing given up may turn up late.
  EXPECT_EQ(out.Read(0ms), text + "direct\n");
}

}  // namespace
