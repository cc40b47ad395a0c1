#include "sandbox/proxy.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/background.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/unique_fd.hpp"
#include "net/address_guard.hpp"
#include "net/forward_proxy.hpp"
#include "sandbox/env.hpp"
#include "settings/config.hpp"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSocketFolderPrefix = "zelvik-net-";
constexpr std::size_t kSandboxShare = 64;
constexpr std::size_t kProxyConnections = 512;

bool proxy_loopback_port_allowed(int port) { return sandbox_env()->proxy_loopback_ports.contains(port); }

bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > 64 || key == "." || key == "..") return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
  });
}

// The process a folder `zelvik-net-PID` names; nothing for any other name.
std::optional<pid_t> folder_pid(std::string_view name) {
  if (!name.starts_with(kSocketFolderPrefix)) return std::nullopt;
  const std::string_view digits = name.substr(kSocketFolderPrefix.size());
  if (digits.empty() || digits.size() > 10 || digits.front() == '0') return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value <= 0 || value > 0x7fffffff) return std::nullopt;
  return static_cast<pid_t>(value);
}

// The program's one proxy. The shared entrance has the empty key, which no sandbox key can be.
struct ProgramProxy {
  std::mutex mu;
  bool tried = false;
  fs::path dir;
  std::shared_ptr<net::ForwardProxy> proxy;  // empty before the start and after the stop
  std::map<std::string, fs::path, std::less<>> sockets;
};
ProgramProxy& program_proxy() {
  static ProgramProxy p;
  return p;
}

fs::path proxy_base() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && ::access(run, W_OK) == 0) return run;
  return fs::temp_directory_path();
}

// Makes `dir` (0700), or takes it when it is already this user's private folder.
bool make_own_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  struct stat st{};
  return errno == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// Starts the proxy once, under pp.mu; false when it is not running.
bool start_locked(ProgramProxy& pp) {
  if (pp.tried) return pp.proxy != nullptr;
  pp.tried = true;
  const fs::path base = proxy_base();
  if (const std::size_t removed = remove_dead_proxy_folders(base); removed > 0)
    core::log::info("zelvik_work_lib::agent::sandbox", "已删除已结束进程留下的代理文件夹",
                    {{"count", static_cast<std::int64_t>(removed)}});
  // Named by the process, so a restart in place (the same pid after exec, which skips the stop
  // at exit) takes over its own folder instead of leaving one behind; one that is not ours and
  // private is never used.
  fs::path dir = base / fmt::format("{}{}", kSocketFolderPrefix, ::getpid());
  if (!make_own_folder(dir)) {
    std::string templ = (base / "zelvik-net-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return false;
    dir = templ;
  }
  net::ForwardProxy::Options options;
  options.refusal = sandbox_proxy_refusal;
  options.upstream = configured_upstream_proxy;
  options.entrance_share = kSandboxShare;
  options.max_connections = kProxyConnections;
  auto proxy = std::make_shared<net::ForwardProxy>(std::move(options));
  const bool started = core::start_background_thread("zv-net-proxy", [proxy, &pp](std::stop_token stop) mutable {
    proxy->serve(stop);
    fs::path last;
    {
      std::lock_guard lock(pp.mu);
      pp.proxy.reset();
      pp.sockets.clear();
      last = pp.dir;  // the folder may have been made anew meanwhile
    }
    proxy.reset();  // removes the sockets
    std::error_code ec;
    fs::remove_all(last, ec);
  });
  if (!started) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return false;
  }
  pp.dir = dir;
  pp.proxy = std::move(proxy);
  return true;
}

std::optional<fs::path> entrance(std::string_view key, const std::string& file, std::optional<std::size_t> share) {
  auto& pp = program_proxy();
  std::lock_guard lock(pp.mu);
  if (!start_locked(pp)) return std::nullopt;
  if (const auto it = pp.sockets.find(key); it != pp.sockets.end()) return it->second;
  // The folder goes while no entrance has its name there; it is the process's again here, never
  // one another user made under that name meanwhile (the temporary folder is everyone's).
  if (!make_own_folder(pp.dir)) {
    std::string templ = (pp.dir.parent_path() / "zelvik-net-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return std::nullopt;
    pp.dir = templ;
  }
  const fs::path socket = pp.dir / file;
  if (auto opened = pp.proxy->open_entrance(std::string(key), socket, share); !opened) {
    core::log::warn("zelvik_work_lib::agent::sandbox", "沙箱代理入口无法打开", {{"error", opened.error().message}});
    return std::nullopt;
  }
  pp.sockets.emplace(std::string(key), socket);
  return socket;
}

// The IPv4 address an address text reaches: itself, or the one inside its IPv4-mapped, NAT64 or
// 6to4 form (network byte order).
std::optional<in_addr> ipv4_reached(const in6_addr& v6) {
  const unsigned char* b = v6.s6_addr;
  in_addr v4{};
  const bool zero_head = std::all_of(b, b + 10, [](unsigned char c) { return c == 0; });
  if ((zero_head && b[10] == 0xff && b[11] == 0xff) ||
      (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b &&
       std::all_of(b + 4, b + 12, [](unsigned char c) { return c == 0; }))) {
    std::memcpy(&v4, b + 12, 4);
    return v4;
  }
  if (b[0] == 0x20 && b[1] == 0x02) {
    std::memcpy(&v4, b + 2, 4);
    return v4;
  }
  return std::nullopt;
}

// Whether `a` and `b` share their first `bits` bits.
bool same_prefix(const unsigned char* a, const unsigned char* b, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// The length of the prefix a netmask gives (its leading one bits).
int prefix_bits(const unsigned char* mask, std::size_t bytes) {
  int bits = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    if (mask[i] == 0xff) {
      bits += 8;
      continue;
    }
    for (unsigned char m = mask[i]; m & 0x80; m = static_cast<unsigned char>(m << 1)) ++bits;
    break;
  }
  return bits;
}

// The widest prefix a local network has: a route without a gateway wider than this (a
// full-tunnel VPN's 0.0.0.0/1 and 128.0.0.0/1 on a device that is no point-to-point link, a
// default route) carries the internet, not a network of neighbours, and an interface prefix
// wider than this counts as its own address alone. Refusing such a prefix refused every public
// address the VPN carries (pip, npm and git clone failed inside).
constexpr int kWidestLocalNetworkV4 = 8;
constexpr int kWidestLocalNetworkV6 = 16;

int widest_local_network(int family) { return family == AF_INET ? kWidestLocalNetworkV4 : kWidestLocalNetworkV6; }

// One network this machine is on as the decisions read it: an address of its interfaces with its
// prefix (and the other end of a point-to-point link), or the prefix of a route without a gateway.
struct InterfaceAddress {
  int family = AF_UNSPEC;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> address{};
  int bits = 0;
  bool has_peer = false;
  std::array<unsigned char, 16> peer{};
};

// This machine's interface addresses (getifaddrs), false when they cannot be read.
bool read_interface_addresses(std::vector<InterfaceAddress>& out) {
  out.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6)) continue;
    InterfaceAddress a;
    a.family = i->ifa_addr->sa_family;
    const bool v4 = a.family == AF_INET;
    const std::size_t bytes = v4 ? 4 : 16;
    const auto bytes_of = [v4](const sockaddr* sa) {
      return v4 ? reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
                : reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr;
    };
    std::memcpy(a.address.data(), bytes_of(i->ifa_addr), bytes);
    a.bits = i->ifa_netmask ? prefix_bits(bytes_of(i->ifa_netmask), bytes) : static_cast<int>(bytes * 8);
    if (a.bits < widest_local_network(a.family)) a.bits = static_cast<int>(bytes * 8);
    if ((i->ifa_flags & IFF_POINTOPOINT) && i->ifa_dstaddr && i->ifa_dstaddr->sa_family == a.family) {
      a.has_peer = true;
      std::memcpy(a.peer.data(), bytes_of(i->ifa_dstaddr), bytes);
    }
    out.push_back(a);
  }
  ::freeifaddrs(list);
  return true;
}

// The prefixes of this machine's routes that need no gateway (device routes, in every table): the
// neighbours there are on a link of this machine, whatever prefix its own address has (a DHCPv6
// /128 beside an on-link /64, a device route to public addresses). A route wider than a local
// network (kWidestLocalNetworkV4/V6, a default route among them) is no network of neighbours: it
// is where the internet goes, and refusing it would refuse every address it carries. False
// when they cannot be read.
bool read_device_routes(std::vector<InterfaceAddress>& out) {
  const core::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return false;
  const core::UniqueFd ask_flags(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // A point-to-point link (a VPN's tun or WireGuard device) has one neighbour, its peer, refused
  // with its address: a route without a gateway through it leads through that peer as through a
  // gateway (a VPN's split default 0.0.0.0/1 and 128.0.0.0/1 is one), so it puts no network of
  // neighbours on the link. Unknown flags count as a link with neighbours.
  const auto point_to_point = [&](int index) {
    ifreq ifr{};
    if (index <= 0 || !ask_flags || !::if_indextoname(static_cast<unsigned>(index), ifr.ifr_name)) return false;
    return ::ioctl(ask_flags.get(), SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_POINTOPOINT);
  };
  std::uint32_t seq = 0;
  for (const int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr head;
      rtmsg route;
    } ask{};
    ask.head.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    ask.head.nlmsg_type = RTM_GETROUTE;
    ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.head.nlmsg_seq = ++seq;
    ask.route.rtm_family = static_cast<unsigned char>(family);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &ask, ask.head.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return false;
    const std::size_t bytes = family == AF_INET ? 4 : 16;
    alignas(nlmsghdr) char buf[32768];
    for (bool done = false; !done;) {
      const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      auto len = static_cast<unsigned int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) return false;
        if (h->nlmsg_type != RTM_NEWROUTE) continue;
        const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
        if (r->rtm_family != family || r->rtm_dst_len < widest_local_network(family) ||
            (r->rtm_type != RTN_UNICAST && r->rtm_type != RTN_LOCAL))
          continue;
        InterfaceAddress a;
        a.family = family;
        a.bits = r->rtm_dst_len;
        bool has_dst = false, gateway = false, device_hop = false;
        int device = 0;
        int attr_len = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* at = RTM_RTA(r); RTA_OK(at, attr_len); at = RTA_NEXT(at, attr_len)) {
          switch (at->rta_type) {
            case RTA_DST:
              if (RTA_PAYLOAD(at) >= bytes) {
                std::memcpy(a.address.data(), RTA_DATA(at), bytes);
                has_dst = true;
              }
              break;
            case RTA_GATEWAY:
            case RTA_VIA:
              gateway = true;
              break;
            case RTA_OIF:
              if (RTA_PAYLOAD(at) >= sizeof(int)) std::memcpy(&device, RTA_DATA(at), sizeof(int));
              break;
            case RTA_MULTIPATH: {
              // A route over several hops needs no gateway when one of its hops has none.
              gateway = true;
              int left = static_cast<int>(RTA_PAYLOAD(at));
              for (auto* hop = static_cast<rtnexthop*>(RTA_DATA(at)); RTNH_OK(hop, left);
                   left -= static_cast<int>(RTNH_ALIGN(hop->rtnh_len)), hop = RTNH_NEXT(hop)) {
                bool hop_gateway = false;
                int hop_len = static_cast<int>(hop->rtnh_len) - static_cast<int>(sizeof(rtnexthop));
                for (auto* ha = RTNH_DATA(hop); RTA_OK(ha, hop_len); ha = RTA_NEXT(ha, hop_len))
                  if (ha->rta_type == RTA_GATEWAY || ha->rta_type == RTA_VIA) hop_gateway = true;
                if (!hop_gateway && !point_to_point(hop->rtnh_ifindex)) device_hop = true;
              }
              break;
            }
            default:
              break;
          }
        }
        // A route through a nexthop object (RTA_NH_ID) is taken for one without a gateway: what
        // the object holds is not read here, and refusing is the side to err on.
        if (!has_dst || (gateway && !device_hop) || (!gateway && point_to_point(device))) continue;
        out.push_back(a);
      }
    }
  }
  return true;
}

// The interface addresses and device routes kept between decisions, read again only after a route
// socket told of a change to an address, a route or a link (or lost some of what it had to tell): a decision
// costs one read of that socket instead of a walk of every interface (20 us warm, over 100 us
// on a processor that was idle). The kernel queues its message before the change's own call
// returns, so a decision after an address was added reads it, as when every decision read them
// all; an IPv6 address that skips duplicate detection is told when it becomes this machine's (its
// local route goes in then too). Without such a socket every decision reads them again.
class InterfaceAddresses {
 public:
  // Calls `match` on the addresses as they are now; true when they cannot be read.
  template <class Match>
  bool any(Match match) {
    std::lock_guard lock(mu_);
    if (!opened_) {
      opened_ = true;
      open_watch();
    }
    if (!watch_ || changed()) known_ = read_interface_addresses(addresses_) && read_device_routes(addresses_);
    if (!known_) return true;
    return std::any_of(addresses_.begin(), addresses_.end(), match);
  }

 private:
  void open_watch() {
    core::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) watch_ = std::move(fd);
    stale_ = true;  // nothing read yet
  }
  // Whether anything was told since the last look; the socket is emptied.
  bool changed() {
    bool told = std::exchange(stale_, false);
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(watch_.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        told = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return told;
      // ENOBUFS: messages were lost. Anything else: the socket is of no more use.
      if (n < 0 && errno == ENOBUFS) {
        told = true;
        continue;
      }
      watch_.reset();
      return true;
    }
  }

  std::mutex mu_;
  bool opened_ = false;
  core::UniqueFd watch_;
  bool stale_ = true;
  bool known_ = false;
  std::vector<InterfaceAddress> addresses_;
};

// Whether the address is on a network this machine's interfaces are on now: one of their
// addresses, a neighbour within the prefix of one (a local network on public addresses too) or of
// a route without a gateway, or the peer of a point-to-point link; in any form that reaches it. Current at each call, so an
// address added a moment ago counts.
bool own_address(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  in6_addr v6{};
  std::optional<in_addr> wanted_v4;
  bool is_v6 = false;
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    wanted_v4 = v4;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    is_v6 = true;
    wanted_v4 = ipv4_reached(v6);
  } else {
    return false;
  }
  static InterfaceAddresses interfaces;
  // Unknown interfaces: refused as if the address were one of them.
  return interfaces.any([&](const InterfaceAddress& a) {
    if (a.family == AF_INET && wanted_v4) {
      const auto* wanted = reinterpret_cast<const unsigned char*>(&wanted_v4->s_addr);
      return same_prefix(a.address.data(), wanted, a.bits) || (a.has_peer && std::memcmp(a.peer.data(), wanted, 4) == 0);
    }
    if (a.family == AF_INET6 && is_v6)
      return same_prefix(a.address.data(), v6.s6_addr, a.bits) || (a.has_peer && std::memcmp(a.peer.data(), v6.s6_addr, 16) == 0);
    return false;
  });
}

// Whether a settings file may have changed since the last look, by a watch on its folder: a look
// that finds nothing new is one read of the watch. The kernel queues the event before the
// writer's write or rename returns, so a look after that sees it.
class SettingsWatch {
 public:
  enum class Look {
    Quiet,      // nothing happened to the file since the last look
    Changed,    // it may have changed (or the watch is new)
    Unwatched,  // no watch: the caller looks at the file itself
  };
  Look look(const fs::path& file) {
    if (file.native() != file_.native()) {
      file_ = file;
      name_ = file_.filename().native();
      watched_ = false;
      next_try_ = {};
    }
    if (!watched_) {
      // Tried again now and then (the folder may be made later); meanwhile the caller stats the file.
      const auto now = core::clock().steady();
      if (now < next_try_) return Look::Unwatched;
      next_try_ = now + kRetry;
      return arm() ? Look::Changed : Look::Unwatched;
    }
    bool changed = false, lost = false;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) break;  // EAGAIN: nothing more
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        // The folder itself went or moved, or events were lost: the next look starts over.
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) lost = true;
        else if (ev->len > 0 && name_ == ev->name) changed = true;
      }
    }
    if (lost) {
      watched_ = false;
      return arm() ? Look::Changed : Look::Unwatched;
    }
    if (!changed) return Look::Quiet;
    if (is_link()) {  // made a link meanwhile
      watched_ = false;
      fd_.reset();
      return Look::Unwatched;
    }
    return Look::Changed;
  }

 private:
  // A new watch on the file's folder; false when none can be had. A file that is a link is not
  // watched: its target changes elsewhere.
  bool arm() {
    fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_) return false;
    constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(fd_.get(), file_.parent_path().c_str(), kMask) < 0) {
      fd_.reset();
      return false;
    }
    if (is_link()) {
      fd_.reset();
      return false;
    }
    watched_ = true;
    return true;
  }
  bool is_link() const {
    struct stat st{};
    return ::lstat(file_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }

  static constexpr std::chrono::seconds kRetry{1};
  fs::path file_;
  std::string name_;  // the file's name in its folder
  core::UniqueFd fd_;
  bool watched_ = false;
  std::chrono::steady_clock::time_point next_try_{};
};

}  // namespace

std::optional<std::string> sandbox_proxy_refusal(std::string_view address, int port) {
  if (net::is_public_address(address) && !own_address(address)) return std::nullopt;
  if (address == "127.0.0.1" && proxy_loopback_port_allowed(port)) return std::nullopt;
  return fmt::format("目标地址不允许访问: {}", address);
}

std::optional<net::Proxy> configured_upstream_proxy() {
  // Asked for every connection: the settings are read again only once their file has changed.
  // The watch on its folder says so without a stat of the file per connection; without a watch
  // the file's time says so, as it did before there was one.
  struct Known {
    fs::path path;
    std::optional<settings::FileTime> modified;
    std::optional<net::Proxy> proxy;
  };
  static std::mutex mu;
  static std::optional<Known> known;
  static SettingsWatch watch;
  // The file's path follows HOME (the tests move it); made again only when HOME is another, as
  // making it costs more than the rest of this check.
  static std::string path_home;
  static fs::path path_made;
  const char* home = std::getenv("HOME");
  std::lock_guard lock(mu);
  if (!home || !*home || path_made.empty() || path_home != home) {
    path_made = settings::global_config_path();
    path_home = home ? home : "";
  }
  const fs::path& path = path_made;
  const SettingsWatch::Look look = watch.look(path);
  const bool same_file = known && known->path.native() == path.native();
  if (same_file && look == SettingsWatch::Look::Quiet) return known->proxy;
  std::optional<settings::FileTime> modified = settings::file_modified_time(path);
  if (same_file && look == SettingsWatch::Look::Unwatched && known->modified == modified) return known->proxy;
  const settings::ZelvikConfig cfg = settings::load_global_config();
  const auto& configured = cfg.general.network_proxy;
  std::optional<net::Proxy> proxy;
  if (configured.enabled && !core::is_blank(configured.proxy_url)) {
    std::string url(core::trim(configured.proxy_url));
    if (url.find("://") == std::string::npos) url = "http://" + url;
    proxy = net::Proxy{url, ""};
  }
  known = Known{path, modified, proxy};
  return proxy;
}

std::optional<fs::path> sandbox_proxy_socket(std::string_view sandbox_key) {
  if (!valid_key(sandbox_key)) return std::nullopt;
  return entrance(sandbox_key, "s-" + std::string(sandbox_key) + ".sock", std::nullopt);
}

void release_sandbox_proxy_socket(std::string_view sandbox_key) {
  if (!valid_key(sandbox_key)) return;
  auto& pp = program_proxy();
  std::lock_guard lock(pp.mu);
  const auto it = pp.sockets.find(sandbox_key);
  if (it == pp.sockets.end()) return;
  if (pp.proxy) pp.proxy->close_entrance(sandbox_key);
  pp.sockets.erase(it);
  // A sandbox that never reported itself up (a slow start past its wait) still had its name here:
  // the folder went only at the proxy's stop, and a kill of the program left it behind.
  ::rmdir(pp.dir.c_str());  // fails while another entrance has its name there
}

void unlink_sandbox_proxy_socket(std::string_view sandbox_key) {
  if (!valid_key(sandbox_key)) return;
  auto& pp = program_proxy();
  std::lock_guard lock(pp.mu);
  const auto it = pp.sockets.find(sandbox_key);
  if (it == pp.sockets.end()) return;
  ::unlink(it->second.c_str());
  ::rmdir(pp.dir.c_str());  // fails while another entrance has its name there
}

// Everyone who shares it shares the whole proxy, as before there were entrances.
std::optional<fs::path> program_proxy_socket() { return entrance("", "proxy.sock", kProxyConnections); }

std::size_t sandbox_proxy_connections_for_testing(std::string_view sandbox_key) {
  auto& pp = program_proxy();
  std::lock_guard lock(pp.mu);
  return pp.proxy ? pp.proxy->live_connections(sandbox_key) : 0;
}

std::size_t remove_dead_proxy_folders(const fs::path& base) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<pid_t> pid = folder_pid(it->path().filename().native());
    if (!pid || *pid == ::getpid()) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Alive, or another user's process under that number: not ours to judge.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);
    if (!rm) ++removed;
  }
  return removed;
}

}  // namespace sandbox
