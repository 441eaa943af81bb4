#include "fuzz/fuzz_support.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "support/errors.hpp"
#include "transport/lower_layer-faults.hpp"
#include "transport/lower_layer_udp.hpp"

// The socket send calls of the C library, replaced in every binary that links this file: a
// fuzz input names arbitrary end points, and no datagram may ever leave for one of them. The
// dropping fault model stops every send before it gets here; reaching one of these means that
// protection failed, so the process stops at once. (The socket headers are not included here,
// so these definitions need not repeat their exact declarations.)
namespace {
[[noreturn]] void Send_Attempted(const char* call) {
  std::fprintf(stderr, "fuzz guard: %s called; a datagram was about to leave the process\n", call);
  std::abort();
}
}  // namespace

extern "C" {
struct sockaddr;
struct msghdr;
struct mmsghdr;
ssize_t send(int, const void*, size_t, int) {
  Send_Attempted("send");
}
ssize_t sendto(int, const void*, size_t, int, const struct sockaddr*, unsigned int) {
  Send_Attempted("sendto");
}
ssize_t sendmsg(int, const struct msghdr*, int) {
  Send_Attempted("sendmsg");
}
int sendmmsg(int, struct mmsghdr*, unsigned int, int) {
  Send_Attempted("sendmmsg");
}
}

namespace fuzz_support {
namespace {

namespace faults = lower_layer::faults;

std::atomic<uint64_t> sends_dropped{0};

// Answers true for every question, so every send is dropped before any socket call.
class Drop_Every_Send : public faults::Fault_Model {
 public:
  bool Should_Fail() override {
    sends_dropped.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
};

int output_fd = -1;
bool show_output = false;  // also copy what was captured to standard error

}  // namespace

void Require(bool condition, std::string_view what) {
  if (condition) return;
  std::fprintf(stderr, "fuzz oracle: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

uint64_t Sends_Dropped() {
  return sends_dropped.load(std::memory_order_relaxed);
}

void Start() {
  static bool started = false;
  if (started) return;
  started = true;

  // Lives for the whole process: the injector keeps the pointer and does not own it.
  static Drop_Every_Send model;
  faults::Set_Fault_Model(&model, nullptr, faults::Fault_Type::SEND);
  // libFuzzer ends the process with exit(): the transport's threads are stopped there, since
  // nothing else joins them. Registered first, so it runs after what the targets register.

  // Building an end point links and starts the UDP classes, which register their kind names.
  // The probe send must reach the model and be dropped there, on this thread (no propagation
  // delay is configured, so the transport sends at once).
  const lower_layer_udp::End_Point_Type probe = lower_layer_udp::Build("127.0.0.1", 9);
  // The transport's state is made here, before the registration, so that its destructors run
  // after the stop. No receiver is started: the targets call the handlers themselves, and the
  // receiver's wake-up datagram would trip the guard above.
  lower_layer_udp::Set_Faults_Percent(0);
  std::atexit([] { lower_layer_udp::Finalize(); });
  lower_layer::Stream buffer(8);
  lower_layer::Write_U8(buffer, 0);
  const uint64_t before = Sends_Dropped();
  lower_layer_udp::Send(probe, buffer);
  Require(Sends_Dropped() == before + 1, "the probe send did not reach the dropping fault model");
}

void Capture_Output() {
  show_output = std::getenv("VOSTREL_FUZZ_SHOW_OUTPUT") != nullptr;
  output_fd = memfd_create("vostrel-fuzz-stdout", 0);
  Require(output_fd >= 0, "memfd_create failed");
  Require(dup2(output_fd, STDOUT_FILENO) == STDOUT_FILENO, "dup2 onto standard output failed");
}

std::vector<uint8_t> Take_Output() {
  std::vector<uint8_t> bytes;
  if (output_fd < 0) return bytes;
  struct stat status {};
  Require(fstat(output_fd, &status) == 0, "fstat of the output file failed");
  bytes.resize(static_cast<size_t>(status.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        pread(output_fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    Require(n > 0, "reading the output file failed");
    done += static_cast<size_t>(n);
  }
  Require(ftruncate(output_fd, 0) == 0 && lseek(output_fd, 0, SEEK_SET) == 0,
          "emptying the output file failed");
  if (show_output && !bytes.empty()) {
    Require(write(STDERR_FILENO, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
            "copying the output to standard error failed");
  }
  return bytes;
}

std::vector<Record> Split_Records(std::span<const uint8_t> input) {
  std::vector<Record> records;
  size_t at = 0;
  while (input.size() - at >= 3 && records.size() < Max_Records) {
    const uint8_t flags = input[at];
    const size_t length = input[at + 1] | static_cast<size_t>(input[at + 2]) << 8;
    at += 3;
    const size_t take = std::min(length, input.size() - at);
    records.push_back({flags, input.subspan(at, take)});
    at += take;
  }
  return records;
}

void Append_Record(std::vector<uint8_t>& input, uint8_t flags,
                   const lower_layer::Stream& datagram) {
  const std::vector<uint8_t> bytes = datagram.Get_All();
  input.push_back(flags);
  input.push_back(static_cast<uint8_t>(bytes.size() & 0xFF));
  input.push_back(static_cast<uint8_t>(bytes.size() >> 8));
  input.insert(input.end(), bytes.begin(), bytes.end());
}

void Load(lower_layer::Stream& stream, std::span<const uint8_t> bytes) {
  if (!bytes.empty()) std::memcpy(stream.Data(), bytes.data(), bytes.size());
  stream.Reset(static_cast<int64_t>(bytes.size()));
}

bool Read_Copy(std::span<const uint8_t> datagram,
               const std::function<bool(lower_layer::Stream&)>& read) {
  lower_layer::Stream copy(static_cast<int64_t>(datagram.size()));
  Load(copy, datagram);
  try {
    return read(copy);
  } catch (const support::Named_Error&) {
    return false;
  }
}

const lower_layer_udp::End_Point_Type& Handler_World::Load(const Record& record) {
  fuzz_support::Load(buffer, record.Datagram);
  return (record.Flags & 1) ? from_elsewhere : from_here;
}

}  // namespace fuzz_support
