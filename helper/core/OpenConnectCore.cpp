// The tunnel core library: the OpenConnect protocol through libopenconnect (TLS, DTLS and the
// protocol are all libopenconnect's and GnuTLS's), the tunnel's device `veltrano0`, and its
// routes and resolver configuration set and taken back by Debian's standard vpnc-script.
// TunnelSettings.h says how the host's settings map onto the tunnel.
//
// Threads: the operations only check and store settings, or hand work to a session thread of
// the core's own, and answer at once or from that thread; they never wait for the network. One
// session runs at a time: it connects, answers every `on` that waited for it, runs the tunnel
// until `off`, a change of settings or a lost server ends it, and takes down what it set up.
//
// Nothing is left behind: vpnc-script takes back its routes and resolver configuration on
// "disconnect"; the device goes with the session's descriptor. A process killed mid-tunnel
// cannot do that, so each tunnel keeps the environment vpnc-script set it up with in the
// helper's state folder, and whichever process of the helper uses the core next runs
// vpnc-script's "disconnect" with it before anything else (and so before a new tunnel).
//
// While the tunnel is up, its device's alias says which server it reached and since when
// ("server=<address>:<port> since=<unix seconds>"), for whoever reads the device from the kernel.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <openconnect.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "helper/core/CoreApi.h"
#include "helper/core/TunnelSettings.h"

namespace {

using tunnel::Account;
using tunnel::Rules;
using tunnel::Server;
using tunnel::TlsMode;

// How long a lost server is tried again before the tunnel is taken down, and how often.
constexpr int kReconnectSeconds = 5;
constexpr int kReconnectIntervalSeconds = 1;
// How long DTLS is tried before data goes over TLS, and again after that.
constexpr int kDtlsAttemptSeconds = 60;
constexpr const char* kRecordName = "tunnel.env";
// The kernel keeps an alias of up to 255 bytes (its IFALIASZ, 256 with the NUL).
constexpr size_t kAliasLimit = 256;
const std::string kNotUp = "the tunnel did not come up: ";

std::string_view view(veltrano_bytes text) {
  return text.data != nullptr ? std::string_view(text.data, text.size) : std::string_view();
}

std::string errorText(int number) {
  std::array<char, 256> buffer{};
  return ::strerror_r(number, buffer.data(), buffer.size());
}

// One line on the helper's standard error (its log): control characters escaped, so that
// nothing a server sends can forge a line.
void logLine(const std::string& text) {
  std::string line = "core: ";
  for (unsigned char c : text) {
    if (c == '\n' || c == '\r') {
      line += ' ';
    } else if (c < 0x20 || c == 0x7f || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      line += hex;
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

struct Reply {
  veltrano_reply function = nullptr;
  void* context = nullptr;
  void operator()(const std::string& failure) const {
    if (function != nullptr) function(context, failure.empty() ? nullptr : failure.c_str());
  }
};

// What one tunnel is made of; a change of any of it makes `on` connect anew.
struct Plan {
  Server server;
  Account account;
  bool allTraffic = true;
  Rules rules;
  TlsMode tls = TlsMode::DtlsFallingBackToTls;
  bool operator==(const Plan&) const = default;
};

// The helper's state folder (systemd's StateDirectory=, else /var/lib/veltrano): made if
// missing, and used only when it is a folder of this process's user that nobody else may write.
std::optional<std::string> stateFolder(std::string& why) {
  std::string folder = "/var/lib/veltrano";
  // Nothing in the helper writes its environment.
  if (const char* given = std::getenv("STATE_DIRECTORY"); given != nullptr && given[0] == '/') {  // NOLINT(concurrency-mt-unsafe)
    folder = std::string(given).substr(0, std::string(given).find(':'));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "cannot make the helper's state folder " + folder + ": " + errorText(errno);
    return std::nullopt;
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 022) != 0) {
    why = "the helper's state folder " + folder + " is not a folder of the helper's own that only it may write";
    return std::nullopt;
  }
  return folder;
}

// Lets the programs this thread starts (vpnc-script, ip) change the network as the helper
// may: CAP_NET_ADMIN inheritable and ambient, on this thread alone. The helper's other threads
// keep none.
bool lendNetworkCapability(std::string& why) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> data{};
  const uint32_t bit = 1U << CAP_NET_ADMIN;
  if (::syscall(SYS_capget, &header, data.data()) != 0 || (data[0].effective & bit) == 0) {
    why = "the helper may not create the tunnel's device " + std::string(tunnel::kDeviceName) +
          ": it lacks the capability CAP_NET_ADMIN (it does not run as root)";
    return false;
  }
  data[0].inheritable |= bit;
  if (::syscall(SYS_capset, &header, data.data()) != 0 ||
      ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0) {
    why = "the helper cannot hand CAP_NET_ADMIN to vpnc-script: " + errorText(errno);
    return false;
  }
  const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) {
    why = "the helper may not create the tunnel's device " + std::string(tunnel::kDeviceName) +
          ": /dev/net/tun: " + errorText(errno);
    return false;
  }
  ::close(tun);
  return true;
}

// Runs vpnc-script with `environment` and waits for it.
bool runScript(const std::vector<std::string>& environment, std::string& why) {
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  std::array<char*, 2> argv{const_cast<char*>(tunnel::kVpncScript), nullptr};
  pid_t child = 0;
  if (int error = ::posix_spawn(&child, tunnel::kVpncScript, nullptr, nullptr, argv.data(), envp.data()); error != 0) {
    why = std::string("cannot run ") + tunnel::kVpncScript + ": " + errorText(error);
    return false;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = std::string(tunnel::kVpncScript) + " failed";
    return false;
  }
  return true;
}

// Takes down what a tunnel of a process that ended without doing so left (its record in
// `folder`): vpnc-script's "disconnect" with the environment it was set up with.
void recoverLeftTunnel(const std::string& folder) {
  const std::string path = folder + "/" + kRecordName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  std::string record;
  std::array<char, 4096> buffer{};
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0 && record.size() < (1U << 20);) {
    record.append(buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  if (auto environment = tunnel::recoveryEnvironment(record)) {
    std::string why;
    if (runScript(*environment, why)) {
      logLine("took down what an ended tunnel left (routes, resolver configuration)");
    } else {
      logLine("taking down what an ended tunnel left: " + why);
    }
  } else {
    logLine("dropped a tunnel record that is not one: " + path);
  }
  ::unlink(path.c_str());
}

// Sets the alias of the device `name` through rtnetlink.
bool setAlias(const char* name, const std::string& alias, std::string& why) {
  const unsigned index = ::if_nametoindex(name);
  if (index == 0) {
    why = std::string(name) + ": " + errorText(errno);
    return false;
  }
  struct Request {
    nlmsghdr header;
    ifinfomsg link;
    std::array<char, 512> attributes;
  } request{};
  request.header.nlmsg_type = RTM_NEWLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  request.header.nlmsg_seq = 1;
  request.link.ifi_family = AF_UNSPEC;
  request.link.ifi_index = static_cast<int>(index);
  const size_t length = std::min<size_t>(alias.size(), kAliasLimit - 1) + 1;
  auto* attribute = reinterpret_cast<rtattr*>(request.attributes.data());
  attribute->rta_type = IFLA_IFALIAS;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
  std::memcpy(RTA_DATA(attribute), alias.c_str(), length - 1);
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg)) + RTA_ALIGN(attribute->rta_len);
  const int socket = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (socket < 0) {
    why = "netlink: " + errorText(errno);
    return false;
  }
  bool done = ::send(socket, &request, request.header.nlmsg_len, 0) >= 0;
  std::array<char, 1024> answer{};
  const ssize_t got = done ? ::recv(socket, answer.data(), answer.size(), 0) : -1;
  const int error = errno;
  ::close(socket);
  if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
    why = "netlink: " + errorText(error);
    return false;
  }
  const auto* reply = reinterpret_cast<const nlmsghdr*>(answer.data());
  if (reply->nlmsg_type == NLMSG_ERROR) {
    const auto* status = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
    if (status->error != 0) {
      why = "netlink: " + errorText(-status->error);
      return false;
    }
  }
  return true;
}

class Tunnel;

// One connection to a server, from its start to the end of its tunnel. The openconnect
// callbacks run on the session's thread.
struct Session {
  Plan plan;
  std::string folder;  // the state folder, once known
  // Guarded by Tunnel's mutex: the command pipe that stops openconnect, once there is one.
  int commandFd = -1;
  bool cancelled = false;
  // The session thread's own.
  openconnect_info* vpn = nullptr;
  std::string certificateRefusal;
  std::string lastError;
  int passwordsGiven = 0;
  bool credentialsRefused = false;
};

class Tunnel {
 public:
  static Tunnel& instance() {
    static Tunnel* tunnel = new Tunnel();  // never destroyed: session threads may outlive main's end
    return *tunnel;
  }

  void touch() {
    withSettings([] {});
  }
  void setServer(Server server) { withSettings([&] { server_ = std::move(server); }); }
  void setAccount(Account account) { withSettings([&] { account_ = std::move(account); }); }
  void setForce(bool allTraffic) { withSettings([&] { allTraffic_ = allTraffic; }); }
  void setRules(Rules rules) { withSettings([&] { rules_ = std::move(rules); }); }

  void on(TlsMode tls, Reply reply) {
    std::unique_lock lock(mutex_);
    recoverOnce(lock);
    std::string missing;
    if (!server_) {
      missing = "no server: set_hive gives its address, port and name";
    } else if (!account_) {
      missing = "no account: set_token gives the user name (uid) and the token";
    }
    if (!missing.empty()) {
      lock.unlock();
      reply(kNotUp + missing);
      return;
    }
    Plan plan{*server_, *account_, allTraffic_, rules_, tls};
    if (session_ && !ending_ && session_->plan == plan) {
      if (up_) {
        lock.unlock();
        reply("");  // already up as asked
      } else {
        onWaiters_.push_back(reply);
      }
      return;
    }
    std::vector<Reply> superseded;
    if (next_) superseded.push_back(next_->second);
    next_.emplace(std::move(plan), reply);
    if (session_) {
      endSession(superseded);
    } else {
      startNext();
    }
    lock.unlock();
    for (const auto& late : superseded) late(kNotUp + "another on, with other settings, came first");
  }

  void off(Reply reply) {
    std::unique_lock lock(mutex_);
    recoverOnce(lock);
    if (!session_) {
      lock.unlock();
      reply("");
      return;
    }
    std::vector<Reply> superseded;
    if (next_) {
      superseded.push_back(next_->second);
      next_.reset();
    }
    offWaiters_.push_back(reply);
    endSession(superseded);
    lock.unlock();
    for (const auto& late : superseded) late(kNotUp + "switched off first");
  }

  void shutdown() {
    std::unique_lock lock(mutex_);
    // A helper that stops without having used the core still takes down what an earlier one left.
    recoverOnce(lock);
    std::vector<Reply> superseded;
    if (next_) {
      superseded.push_back(next_->second);
      next_.reset();
    }
    if (session_) endSession(superseded);
    lock.unlock();
    for (const auto& late : superseded) late(kNotUp + "the helper is stopping");
    lock.lock();
    idle_.wait_for(lock, std::chrono::seconds(20), [this] { return threads_ == 0; });
  }

 private:
  template <typename Change>
  void withSettings(Change change) {
    std::unique_lock lock(mutex_);
    recoverOnce(lock);
    change();
  }

  // The first use of the core in this process takes down what an earlier process left, on a
  // session thread of its own, before any tunnel of this one.
  void recoverOnce(std::unique_lock<std::mutex>& /*held*/) {
    if (recovered_) return;
    recovered_ = true;
    auto session = std::make_shared<Session>();
    session_ = session;
    ending_ = true;
    launch(session, true);
  }

  // Has the current session end (mutex held); its pending `on` calls get `failure` as they go.
  void endSession(std::vector<Reply>& unanswered) {
    if (!ending_) {
      for (auto& waiter : onWaiters_) unanswered.push_back(waiter);
      onWaiters_.clear();
    }
    ending_ = true;
    session_->cancelled = true;
    if (session_->commandFd >= 0) {
      const char command = OC_CMD_CANCEL;
      [[maybe_unused]] ssize_t written = ::write(session_->commandFd, &command, 1);
    }
  }

  // Starts the session `next_` asks for (mutex held, no session running).
  void startNext() {
    auto session = std::make_shared<Session>();
    session->plan = std::move(next_->first);
    onWaiters_ = {next_->second};
    next_.reset();
    session_ = session;
    ending_ = false;
    up_ = false;
    launch(session, false);
  }

  void launch(const std::shared_ptr<Session>& session, bool recoveryOnly) {
    ++threads_;
    try {
      std::thread([this, session, recoveryOnly] { run(session, recoveryOnly); }).detach();
    } catch (const std::system_error& error) {
      --threads_;
      std::vector<Reply> failed;
      failed.swap(onWaiters_);
      session_.reset();
      for (const auto& waiter : failed) waiter(kNotUp + error.what());
    }
  }

  // A session thread: the whole life of one tunnel (or only the recovery of a left one).
  void run(const std::shared_ptr<Session>& session, bool recoveryOnly) {
    std::string failure;
    std::string folderWhy;
    const auto folder = stateFolder(folderWhy);
    std::string why;
    const bool mayChangeNetwork = lendNetworkCapability(why);
    if (folder && mayChangeNetwork) recoverLeftTunnel(*folder);
    if (!recoveryOnly) {
      if (!mayChangeNetwork) {
        failure = why;
      } else if (!folder) {
        failure = folderWhy;
      } else {
        session->folder = *folder;
        failure = connectAndServe(*session);
      }
    }
    finish(session, failure);
  }

  // Connects; once up, answers the waiting `on` calls and runs the tunnel until it ends.
  // Returns why the tunnel did not come up, or nothing once it was up.
  std::string connectAndServe(Session& session);

  void finish(const std::shared_ptr<Session>& session, const std::string& failure) {
    std::unique_lock lock(mutex_);
    std::vector<Reply> onWaiters;
    std::vector<Reply> offWaiters;
    if (session_ == session) {
      onWaiters.swap(onWaiters_);
      offWaiters.swap(offWaiters_);
      session_.reset();
      up_ = false;
      ending_ = false;
    }
    if (next_ && !session_) startNext();
    lock.unlock();
    for (const auto& waiter : onWaiters) waiter(kNotUp + (failure.empty() ? "it ended first" : failure));
    for (const auto& waiter : offWaiters) waiter("");
    lock.lock();
    --threads_;
    idle_.notify_all();
  }

  friend int onTunnelUp(Tunnel& tunnel, Session& session);

  std::mutex mutex_;
  std::condition_variable idle_;
  std::optional<Server> server_;
  std::optional<Account> account_;
  bool allTraffic_ = true;
  Rules rules_;
  bool recovered_ = false;
  std::shared_ptr<Session> session_;
  bool up_ = false;
  bool ending_ = false;
  std::vector<Reply> onWaiters_;
  std::vector<Reply> offWaiters_;
  std::optional<std::pair<Plan, Reply>> next_;
  int threads_ = 0;
};

// --- libopenconnect's callbacks: their privdata is the session ---

int validatePeerCertificate(void* privdata, const char* reason) {
  auto& session = *static_cast<Session*>(privdata);
  session.certificateRefusal = reason != nullptr ? reason : "no reason given";
  return 1;  // refused: only what the system's trust store vouches for is accepted
}

int processAuthForm(void* privdata, oc_auth_form* form) {
  auto& session = *static_cast<Session*>(privdata);
  for (oc_form_opt* option = form->opts; option != nullptr; option = option->next) {
    if ((option->flags & OC_FORM_OPT_IGNORE) != 0) continue;
    if (option->type == OC_FORM_OPT_PASSWORD) {
      // Asked again: the server refused what was given.
      if (session.passwordsGiven++ > 0) {
        session.credentialsRefused = true;
        return OC_FORM_RESULT_CANCELLED;
      }
      openconnect_set_option_value(option, session.plan.account.password.c_str());
    } else if (option->type == OC_FORM_OPT_TEXT) {
      openconnect_set_option_value(option, session.plan.account.user.c_str());
    }
  }
  return OC_FORM_RESULT_OK;
}

void __attribute__((format(printf, 3, 4))) progress(void* privdata, int level, const char* format, ...) {
  if (level > PRG_INFO) return;  // debugging output may hold the login form's fields
  std::array<char, 1024> buffer{};
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
  va_end(arguments);
  std::string line = buffer.data();
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return;
  // The first failure says most (openconnect's later errors only say which step gave up); a
  // failed connection to an address is only information to it, as it tries the next.
  auto& session = *static_cast<Session*>(privdata);
  if (session.lastError.empty() && (level == PRG_ERR || line.rfind("Failed", 0) == 0)) session.lastError = line;
  logLine("openconnect: " + line);
}

// The server's name resolves to its configured address, and nothing else resolves: the
// certificate is checked against the name, the connection goes to the address.
int resolve(void* privdata, const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  auto& session = *static_cast<Session*>(privdata);
  if (node == nullptr || session.plan.server.name != node) {
    logLine(std::string("not resolving ") + tunnel::quoted(node != nullptr ? node : "") + ": only the server's name");
    return EAI_NONAME;
  }
  addrinfo numeric = hints != nullptr ? *hints : addrinfo{};
  numeric.ai_flags |= AI_NUMERICHOST;
  return ::getaddrinfo(session.plan.server.address.c_str(), service, &numeric, result);
}

int onTunnelUp(Tunnel& tunnel, Session& session) {
  std::string why;
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  if (!setAlias(tunnel::kDeviceName, tunnel::aliasText(session.plan.server, since), why)) {
    logLine("cannot set the alias of " + std::string(tunnel::kDeviceName) + ": " + why);
  }
  std::vector<Reply> waiters;
  {
    std::lock_guard lock(tunnel.mutex_);
    if (session.cancelled) return 1;
    tunnel.up_ = true;
    waiters.swap(tunnel.onWaiters_);
  }
  logLine("tunnel up: " + tunnel::aliasText(session.plan.server, since));
  for (const auto& waiter : waiters) waiter("");
  return 0;
}

std::string Tunnel::connectAndServe(Session& session) {
  const Plan& plan = session.plan;
  openconnect_info* vpn = openconnect_vpninfo_new(plan.account.userAgent.c_str(), validatePeerCertificate, nullptr,
                                                  processAuthForm, progress, &session);
  if (vpn == nullptr) return "libopenconnect could not be set up";
  session.vpn = vpn;
  std::string failure;
  const std::string server = plan.server.address + " port " + std::to_string(plan.server.port);
  const std::string url = "https://" +
                          (plan.server.name.find(':') != std::string::npos ? "[" + plan.server.name + "]"
                                                                           : plan.server.name) +
                          ":" + std::to_string(plan.server.port) + "/";
  {
    std::lock_guard lock(mutex_);
    session.commandFd = openconnect_setup_cmd_pipe(vpn);
    if (session.cancelled && session.commandFd >= 0) {
      const char command = OC_CMD_CANCEL;
      [[maybe_unused]] ssize_t written = ::write(session.commandFd, &command, 1);
    }
  }
  openconnect_set_useragent(vpn, plan.account.userAgent.c_str());
  openconnect_set_loglevel(vpn, PRG_INFO);
  openconnect_set_system_trust(vpn, 1);
  openconnect_override_getaddrinfo(vpn, resolve);
  if (openconnect_set_protocol(vpn, "anyconnect") != 0 || openconnect_parse_url(vpn, url.c_str()) != 0) {
    failure = "libopenconnect refused the server " + server;
  }
  if (failure.empty() && !plan.server.ipv6) openconnect_disable_ipv6(vpn);
  if (failure.empty() && plan.tls == TlsMode::TlsOnly) openconnect_disable_dtls(vpn);

  auto reason = [&](const std::string& stage) {
    bool cancelled = false;
    {
      std::lock_guard lock(mutex_);
      cancelled = session.cancelled;
    }
    if (cancelled) return std::string("switched off first");
    if (!session.certificateRefusal.empty()) {
      return "the server's certificate was refused: " + session.certificateRefusal + " (it must carry the name " +
             tunnel::quoted(plan.server.name) + " and chain to an authority in the system's trust store)";
    }
    if (session.credentialsRefused) return "the server " + server + " refused the user name or the token";
    return stage + (session.lastError.empty() ? std::string() : ": " + session.lastError);
  };
  if (failure.empty() && openconnect_obtain_cookie(vpn) != 0) {
    failure = reason("could not reach or log in to the server " + server);
  }
  if (failure.empty() && openconnect_make_cstp_connection(vpn) != 0) {
    failure = reason("the server " + server + " did not open the tunnel");
  }
  if (failure.empty() && plan.tls == TlsMode::DtlsFallingBackToTls && openconnect_setup_dtls(vpn, kDtlsAttemptSeconds) != 0) {
    logLine("no DTLS: the tunnel's data goes over TLS");
  }
  const std::string script = tunnel::scriptCommand(
      {plan.allTraffic, plan.rules, plan.server.serverResolver, session.folder + "/" + kRecordName, tunnel::kVpncScript});
  if (failure.empty() && openconnect_setup_tun_device(vpn, script.c_str(), tunnel::kDeviceName) != 0) {
    failure = reason("could not set up the tunnel's device " + std::string(tunnel::kDeviceName));
  }
  if (failure.empty()) {
    // Up, unless switched off meanwhile; either way the main loop takes the tunnel down (at
    // once when a cancel waits in its command pipe): it alone closes the device and has
    // vpnc-script take back the routes and the resolver configuration.
    if (onTunnelUp(*this, session) != 0) failure = "switched off first";
    const int ended = openconnect_mainloop(vpn, kReconnectSeconds, kReconnectIntervalSeconds);
    bool cancelled = false;
    {
      std::lock_guard lock(mutex_);
      cancelled = session.cancelled;
      // The tunnel is no longer up, though this session still takes it down: an `on` that comes
      // meanwhile starts a new session after this one instead of being told "already up".
      if (session_.get() == &session) {
        up_ = false;
        ending_ = true;
      }
    }
    if (failure.empty()) {
      logLine(cancelled ? "tunnel down: switched off"
                        : "tunnel down: the server was lost" + (ended != 0 && !session.lastError.empty()
                                                                    ? " (" + session.lastError + ")"
                                                                    : std::string()));
    }
  }
  if (!failure.empty()) logLine("the tunnel did not come up: " + failure);
  {
    std::lock_guard lock(mutex_);
    session.commandFd = -1;
  }
  openconnect_vpninfo_free(vpn);
  session.vpn = nullptr;
  // What vpnc-script set up and did not take back (a tunnel that failed half-way) goes now.
  recoverLeftTunnel(session.folder);
  return failure;
}

Tunnel& core() { return Tunnel::instance(); }

}  // namespace

extern "C" {

const char* veltrano_core_version(void) {
  static const std::string version =
      std::string("veltrano-core 3.0.0 (OpenConnect; libopenconnect ") + openconnect_get_version() + ")";
  return version.c_str();
}

void veltrano_core_call_init(veltrano_bytes /*deviceApp*/, veltrano_bytes /*deviceName*/,
                             veltrano_bytes /*deviceBrand*/, veltrano_bytes /*deviceModel*/,
                             veltrano_bytes /*deviceOsVersion*/, veltrano_reply reply, void* context) {
  // The device's description stays the host's: the server learns the client's identity from
  // set_token. The first use of the core, though.
  core().touch();
  Reply{reply, context}("");
}

void veltrano_core_call_set_token(veltrano_bytes app, veltrano_bytes uid, veltrano_bytes token, veltrano_bytes device,
                                  veltrano_bytes version, veltrano_reply reply, void* context) {
  std::string why;
  auto account = tunnel::parseAccount(view(app), view(uid), view(token), view(device), view(version), why);
  if (account) core().setAccount(std::move(*account));
  Reply{reply, context}(account ? "" : "set_token refused: " + why);
}

void veltrano_core_call_set_hive(veltrano_bytes ip, veltrano_bytes port, veltrano_bytes hive,
                                 veltrano_bytes dnsProtocol, veltrano_bytes ipv6Enable, veltrano_reply reply,
                                 void* context) {
  std::string why;
  auto server = tunnel::parseServer(view(ip), view(port), view(hive), view(dnsProtocol), view(ipv6Enable), why);
  if (server) core().setServer(std::move(*server));
  Reply{reply, context}(server ? "" : "set_hive refused: " + why);
}

void veltrano_core_call_set_force(veltrano_bytes state, veltrano_reply reply, void* context) {
  std::string why;
  auto allTraffic = tunnel::parseForce(view(state), why);
  if (allTraffic) core().setForce(*allTraffic);
  Reply{reply, context}(allTraffic ? "" : "set_force refused: " + why);
}

void veltrano_core_call_set_rules(veltrano_bytes rules, veltrano_reply reply, void* context) {
  std::string why;
  auto parsed = tunnel::parseRules(view(rules), why);
  if (parsed) core().setRules(std::move(*parsed));
  Reply{reply, context}(parsed ? "" : "set_rules refused: " + why);
}

void veltrano_core_call_on(veltrano_bytes tlsMode, veltrano_reply reply, void* context) {
  std::string why;
  auto tls = tunnel::parseTlsMode(view(tlsMode), why);
  if (!tls) {
    Reply{reply, context}("on refused: " + why);
    return;
  }
  core().on(*tls, Reply{reply, context});
}

void veltrano_core_call_off(veltrano_reply reply, void* context) { core().off(Reply{reply, context}); }

void veltrano_core_shutdown(void) { core().shutdown(); }

}  // extern "C"
