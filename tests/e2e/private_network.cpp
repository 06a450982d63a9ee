#include "e2e/private_network.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace marlow::e2e {
namespace {

struct State {
  bool own = false;
  std::string refusal;
  ino_t started = 0;
  int started_fd = -1;
};

ino_t network_inode() {
  struct stat st {};
  return ::stat("/proc/self/ns/net", &st) == 0 ? st.st_ino : 0;
}

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok;
}

// A new network has its loopback down.
std::string loopback_up() {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return failed("socket");
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (::ioctl(sock, SIOCGIFFLAGS, &req) != 0) {
    error = failed("SIOCGIFFLAGS lo");
  } else {
    req.ifr_flags = short(req.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(sock, SIOCSIFFLAGS, &req) != 0) error = failed("SIOCSIFFLAGS lo");
  }
  ::close(sock);
  return error;
}

// "local default dev lo table main": with no default route the toolkit's network monitor says
// the machine is offline (and WebKit's navigator.onLine is false, which the pages act on); with
// every address local, a load that would leave the machine is refused at once instead.
std::string local_default_route() {
  const int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return failed("netlink socket");
  struct {
    nlmsghdr head;
    rtmsg route;
    char attrs[RTA_SPACE(sizeof(int))];
  } req{};
  req.head.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.head.nlmsg_type = RTM_NEWROUTE;
  req.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  req.head.nlmsg_seq = 1;
  req.route.rtm_family = AF_INET;
  req.route.rtm_table = RT_TABLE_MAIN;
  req.route.rtm_protocol = RTPROT_BOOT;
  req.route.rtm_scope = RT_SCOPE_HOST;
  req.route.rtm_type = RTN_LOCAL;
  auto* attr = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.head.nlmsg_len));
  attr->rta_type = RTA_OIF;
  attr->rta_len = RTA_LENGTH(sizeof(int));
  const int lo = int(::if_nametoindex("lo"));
  std::memcpy(RTA_DATA(attr), &lo, sizeof lo);
  req.head.nlmsg_len = NLMSG_ALIGN(req.head.nlmsg_len) + RTA_LENGTH(sizeof(int));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::string error;
  if (::sendto(sock, &req, req.head.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    error = failed("netlink send");
  } else {
    char answer[512];
    const ssize_t n = ::recv(sock, answer, sizeof answer, 0);
    const auto* head = reinterpret_cast<const nlmsghdr*>(answer);
    if (n < ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr))) || head->nlmsg_type != NLMSG_ERROR) {
      error = "netlink: no acknowledgement of the route";
    } else if (const int code = static_cast<const nlmsgerr*>(NLMSG_DATA(head))->error; code != 0) {
      errno = -code;
      error = failed("netlink route");
    }
  }
  ::close(sock);
  return error;
}

// Runs before main, while the process has one thread (a new user namespace requires that).
State enter() {
  State s;
  s.started = network_inode();
  s.started_fd = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (const char* shared = std::getenv("MARLOW_E2E_SHARED_NETWORK"); shared && std::string_view(shared) == "1") {
    s.refusal = "MARLOW_E2E_SHARED_NETWORK=1 asks for the machine's network";
  } else if (uid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) s.refusal = failed("unshare(CLONE_NEWNET)");
  } else if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    s.refusal = failed("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
  } else if (!write_proc("/proc/self/setgroups", "deny") ||
             !write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
             !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    s.refusal = failed("user namespace map");
  }
  if (s.refusal.empty()) s.refusal = loopback_up();
  if (s.refusal.empty()) s.refusal = local_default_route();
  s.own = s.refusal.empty();
  // A refusal after unshare leaves the process in a network it cannot use: the harness fails
  // its tests then (the network it started in differs from the one it is in).
  if (!s.own) std::fprintf(stderr, "end-to-end tests: no network of their own (%s)\n", s.refusal.c_str());
  return s;
}

const State& state() {
  static const State s = enter();
  return s;
}

[[maybe_unused]] const bool ENTERED_AT_START = (state(), true);

}  // namespace

bool own_network() { return state().own; }
const std::string& own_network_refusal() { return state().refusal; }
ino_t started_network() { return state().started; }
ino_t current_network() { return network_inode(); }
int started_network_fd() { return state().started_fd; }

}  // namespace marlow::e2e
