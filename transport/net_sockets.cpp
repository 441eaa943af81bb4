#include "transport/internal/net_sockets.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

namespace net_sockets {

namespace {

uint32_t Host_Order(Host_No host) {
  return ntohl(static_cast<uint32_t>(host));
}

uint16_t Host_Order(Port port) {
  return ntohs(static_cast<uint16_t>(port));
}

// A cleared IPv4 socket address for the host and port (both network order).
c_sockets::sockaddr_in Socket_Address(Host_No host, Port port) {
  c_sockets::sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = static_cast<uint16_t>(c_sockets::Af_Inet);
  address.sin_port = static_cast<uint16_t>(port);
  address.sin_addr.s_addr = static_cast<uint32_t>(host);
  return address;
}

// The transport's record in the form the system calls take it (same layout, checked in
// c_sockets.cpp).
const ::sockaddr* As_System(const c_sockets::sockaddr_in& address) {
  return reinterpret_cast<const ::sockaddr*>(&address);
}
::sockaddr* As_System(c_sockets::sockaddr_in& address) {
  return reinterpret_cast<::sockaddr*>(&address);
}

// A failure trace: the text, then the decimal image of errno.
void Trace_Errno(std::string_view text, int error_number, std::string_view suffix = "") {
  if (!Trace.On()) return;
  std::string line(text);
  line += std::to_string(error_number);
  line += suffix;
  Trace.Put_Line(line);
}

}  // namespace

bool operator>=(Host_No left, Host_No right) {
  return Host_Order(left) >= Host_Order(right);
}
bool operator>(Host_No left, Host_No right) {
  return Host_Order(left) > Host_Order(right);
}
bool operator<=(Host_No left, Host_No right) {
  return Host_Order(left) <= Host_Order(right);
}
bool operator<(Host_No left, Host_No right) {
  return Host_Order(left) < Host_Order(right);
}
bool operator>=(Port left, Port right) {
  return Host_Order(left) >= Host_Order(right);
}
bool operator>(Port left, Port right) {
  return Host_Order(left) > Host_Order(right);
}
bool operator<=(Port left, Port right) {
  return Host_Order(left) <= Host_Order(right);
}
bool operator<(Port left, Port right) {
  return Host_Order(left) < Host_Order(right);
}

Socket Socket_Array::operator()(int32_t index) const {
  if (index < first_ || index > Last()) VOSTREL_RAISE(support::RANGE_ERROR);
  return elements_[static_cast<size_t>(index - first_)];
}

// ---------------------------------------------------------------------------------------
// Conversions

Host_No To_Host(std::string_view dotted) {
  const std::string text(dotted);
  const in_addr_t host = ::inet_addr(text.c_str());
  if (host == c_sockets::Inaddr_None) VOSTREL_RAISE(BAD_HOST_NO);
  return Host_No{host};
}

std::string To_String(Host_No host) {
  // The same text as inet_ntoa, without its shared static buffer.
  ::in_addr address;
  address.s_addr = static_cast<uint32_t>(host);
  std::array<char, INET_ADDRSTRLEN> text{};
  if (::inet_ntop(AF_INET, &address, text.data(), static_cast<socklen_t>(text.size())) == nullptr) {
    VOSTREL_RAISE(support::RANGE_ERROR);  // cannot happen for AF_INET with this buffer
  }
  return std::string(text.data());
}

namespace {

// The resolver's reason, in words.
const char* Why(int host_error) {
  switch (host_error) {
    case HOST_NOT_FOUND:
      return "name not found";
    case NO_DATA:
      return "no address for the name";
    case TRY_AGAIN:
      return "no answer from the name server, try again later";
    case NO_RECOVERY:
      return "the name server failed";
    default:
      return "name not resolved";
  }
}

}  // namespace

Host_No Get_Addr_By_Name(std::string_view host_name) {
  // The re-entrant form of gethostbyname, so that lookups on several threads do not share
  // one static result. The buffer grows while the system asks for more room (bounded).
  const std::string name(host_name);
  std::vector<char> buffer(1024);
  for (int attempt = 0; attempt < 8; ++attempt) {
    ::hostent entry;
    ::hostent* result = nullptr;
    int host_error = 0;
    const int status =
        ::gethostbyname_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result, &host_error);
    if (status == ERANGE) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0 || result == nullptr) VOSTREL_RAISE_WITH(HOST_NAME_NOT_FOUND, Why(host_error));
    if (result->h_addrtype != AF_INET || result->h_length != 4 || result->h_addr_list == nullptr ||
        result->h_addr_list[0] == nullptr) {
      VOSTREL_RAISE_WITH(HOST_NAME_NOT_FOUND, "no IPv4 address");
    }
    uint32_t host = 0;
    std::memcpy(&host, result->h_addr_list[0], sizeof host);
    return Host_No{host};
  }
  VOSTREL_RAISE_WITH(HOST_NAME_NOT_FOUND, "the answer is too large");
}

std::string Get_Host_Name() {
  std::array<char, c_sockets::Max_Host_Name_Len> buffer{};
  // The result is ignored; a failed call leaves the empty text.
  (void)::gethostname(buffer.data(), buffer.size());
  buffer.back() = '\0';  // truncated names need not be terminated
  return std::string(buffer.data());
}

Port To_Port(int32_t number) {
  if (number < 0 || number > 65535) VOSTREL_RAISE(support::RANGE_ERROR);
  return Port{htons(static_cast<uint16_t>(number))};
}

int32_t To_Integer(Port port) {
  return ntohs(static_cast<uint16_t>(port));
}

std::string Image(Socket socket) {
  std::string text = std::to_string(socket);
  if (socket >= 0) text.insert(text.begin(), ' ');
  return text;
}

std::string Image(const Socket_Array& sockets) {
  std::string text =
      "Length: (" + Image(sockets.First()) + ".." + Image(sockets.Last()) + "), Contents: [";
  bool first = true;
  for (Socket socket : sockets.Elements()) {
    if (!first) text += ",";
    text += Image(socket);
    first = false;
  }
  text += "]";
  return text;
}

std::string Image(const Socket_Array* sockets) {
  return sockets == nullptr ? std::string("null") : Image(*sockets);
}

// ---------------------------------------------------------------------------------------
// Socket life

Socket Create_Socket(Kind kind) {
  const int type = kind == Kind::TCP ? c_sockets::Sock_Stream : c_sockets::Sock_Dgram;
  const int socket = ::socket(c_sockets::Af_Inet, type | SOCK_CLOEXEC, 0);
  if (socket < 0) VOSTREL_RAISE(SOCKET_FAILED);
  return socket;
}

void Destroy_Socket(Socket socket) {
  if (socket < 0) return;
  (void)::close(socket);
}

void Bind_Socket(Socket socket, Host_No host, Port port) {
  const c_sockets::sockaddr_in address = Socket_Address(host, port);
  if (::bind(socket, As_System(address), sizeof address) < 0) {
    support::Note_System_Error(errno);
    Trace_Errno("Bind failed, Errno: ", errno);
    VOSTREL_RAISE(BIND_FAILED);
  }
  Trace_Errno("Bind done, Errno: ", errno);
}

Port Bind_Socket_Any(Socket socket, Host_No host) {
  c_sockets::sockaddr_in address = Socket_Address(host, Port{0});
  if (::bind(socket, As_System(address), sizeof address) < 0) {
    support::Note_System_Error(errno);
    Trace_Errno("(Bind_Socket_Any): bind failed, Errno: ", errno);
    VOSTREL_RAISE(BIND_FAILED);
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket, As_System(address), &length) != 0) {
    Trace_Errno("(Bind_Socket_Any): error getting address, Errno: ", errno);
    VOSTREL_RAISE(BIND_FAILED);
  }
  return Port{address.sin_port};
}

int Set_Receive_Buffer(Socket socket, int bytes) {
  (void)::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  int granted = 0;
  socklen_t length = sizeof granted;
  if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) return 0;
  return granted;
}

void Connect_Socket(Socket socket, Host_No host, Port port) {
  const c_sockets::sockaddr_in address = Socket_Address(host, port);
  if (::connect(socket, As_System(address), sizeof address) < 0) {
    Trace_Errno("Connect failed, Errno: ", errno);
    VOSTREL_RAISE(CONNECT_FAILED);
  }
}

void Listen_Socket(Socket socket) {
  if (::listen(socket, Back_Log) < 0) {
    Trace_Errno("Listen failed, Errno: ", errno);
    VOSTREL_RAISE(LISTEN_FAILED);
  }
}

Socket Accept_Socket(Socket socket) {
  c_sockets::sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  socklen_t length = sizeof address;
  const int accepted = ::accept4(socket, As_System(address), &length, SOCK_CLOEXEC);
  if (accepted < 0) {
    Trace_Errno("Accept failed, Errno: ", errno, ", Listen_Socket: " + Image(socket));
    VOSTREL_RAISE(ACCEPT_FAILED);
  }
  return accepted;
}

// ---------------------------------------------------------------------------------------
// Waiting

Socket Max_Socket(const Socket_Array& sockets) {
  if (sockets.Is_Empty()) VOSTREL_RAISE(SOCKET_ARRAY_EMPTY);
  Socket highest = sockets.Elements().front();
  for (Socket socket : sockets.Elements()) {
    if (socket > highest) highest = socket;
  }
  return highest;
}

Socket_Array Ready_Socket(const Socket_Array& sockets, std::chrono::nanoseconds timeout) {
  Socket_Array ready;
  Ready_Socket(sockets, timeout, ready);
  return ready;
}

void Ready_Socket(const Socket_Array& sockets, std::chrono::nanoseconds timeout,
                  Socket_Array& ready) {
  // The seconds must fit 32 bits, as they always have; the wait itself has millisecond steps,
  // rounded up, so that it never ends before the timeout.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(timeout);
  if (seconds.count() < std::numeric_limits<int32_t>::min() ||
      seconds.count() > std::numeric_limits<int32_t>::max()) {
    VOSTREL_RAISE(support::RANGE_ERROR);
  }
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();

  // One entry per socket, in input order. poll has no limit on the descriptors' numbers (a
  // program that inherits hundreds of open descriptors gets sockets numbered above them); the
  // entries are kept for the thread's next wait, so a wait allocates nothing once they have
  // grown.
  thread_local std::vector<::pollfd> entries;
  entries.clear();
  for (Socket socket : sockets.Elements()) {
    if (socket < 0) VOSTREL_RAISE(SELECT_FAILED);
    entries.push_back({socket, POLLIN, 0});
  }
  if (entries.empty()) VOSTREL_RAISE(SOCKET_ARRAY_EMPTY);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int count;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int64_t wait = std::clamp<int64_t>(left.count(), 0, std::numeric_limits<int>::max());
    count = ::poll(entries.data(), static_cast<::nfds_t>(entries.size()), static_cast<int>(wait));
    if (count < 0) VOSTREL_RAISE(SELECT_FAILED);  // an interrupted wait included
    // A wait longer than poll takes at once goes on until the deadline.
    if (count > 0 || wait < std::numeric_limits<int>::max()) break;
  }
  if (count == 0) VOSTREL_RAISE(TIMEOUT_EXPIRED);

  // A descriptor that is not open fails the wait, as select does. A pending error or a hang-up
  // counts as readable, as with select: the read that follows reports it.
  ready.Clear(1);
  for (const ::pollfd& entry : entries) {
    if ((entry.revents & POLLNVAL) != 0) VOSTREL_RAISE(SELECT_FAILED);
  }
  for (const ::pollfd& entry : entries) {
    if ((entry.revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    const std::vector<Socket>& so_far = ready.Elements();
    // A socket listed twice in the input is returned once.
    if (std::find(so_far.begin(), so_far.end(), entry.fd) != so_far.end()) continue;
    ready.Append(entry.fd);
  }
}

// ---------------------------------------------------------------------------------------
// Options

void Option_S_Bool::Set_Option(Socket socket) const {
  const int32_t value = value_;
  if (::setsockopt(socket, c_sockets::Sol_Socket, option_number_, &value, sizeof value) != 0) {
    Trace_Errno("Net_Sockets (Set_Option, Linger): setsockopt failed, Errno: ", errno);
    VOSTREL_RAISE(SETSOCK_FAILED);
  }
}

void Option_S_Linger::Set_Option(Socket socket) const {
  const c_sockets::linger value = linger_;
  (void)::setsockopt(socket, c_sockets::Sol_Socket, c_sockets::So_Linger, &value, sizeof value);
}

void Option_IP_Multi::Set_Option(Socket socket) const {
  const c_sockets::ip_mreq value = request_;
  (void)::setsockopt(socket, c_sockets::Ipproto_Ip, option_number_, &value, sizeof value);
}

Option_S_Bool Build_Option(Togle togle, Option_S_Bool_Name name) {
  (void)name;  // REUSE_PORT is the only boolean option
  return Option_S_Bool(togle == Togle::SET ? 1 : 0, c_sockets::So_Reuseport);
}

Option_S_Linger Build_Option(Togle togle, int32_t seconds) {
  return Option_S_Linger(c_sockets::linger{togle == Togle::SET ? 1 : 0, seconds});
}

Option_IP_Multi Build_Option(Option_IP_Multi_Name name, Host_No group) {
  const int32_t number = name == Option_IP_Multi_Name::ADD_MEMBERSHIP
                             ? c_sockets::Ip_Add_Membership
                             : c_sockets::Ip_Drop_Membership;
  c_sockets::ip_mreq request;
  request.imr_multiaddr.s_addr = static_cast<uint32_t>(group);
  request.imr_interface.s_addr = c_sockets::Inaddr_Any;
  return Option_IP_Multi(number, request);
}

void Set_Option(Socket socket, const Option& option) {
  option.Set_Option(socket);
}

}  // namespace net_sockets
