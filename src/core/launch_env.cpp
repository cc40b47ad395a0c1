// Launch secrets: taken from the environment at start, handed over a pipe on restart.

#include "core/launch_env.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>


extern char** environ;

namespace core {

namespace {

struct Secrets {
  std::mutex mu;
  // Once set, launch_secret no longer falls back to the environment.
  bool taken = false;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> values;
};

Secrets& secrets() {
  static Secrets s;
  return s;
}

bool is_own_secret(std::string_view name) {
  for (auto n : kLaunchSecretNames)
    if (n == name) return true;
  return false;
}

}  // namespace

bool is_secret_looking_name(std::string_view name) {
  // Only ASCII letters are folded, and the words match anywhere in the name, so "keyring" counts
  // through KEY.
  const std::string upper = [&] {
    std::string u(name);
    for (char& c : u)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return u;
  }();
  for (std::string_view word : {"KEY", "SECRET", "TOKEN", "PASSWORD", "PASSWD", "CREDENTIAL"})
    if (upper.find(word) != std::string::npos) return true;
  return false;
}

void take_launch_secrets() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  Secrets& s = secrets();
  std::lock_guard lock(s.mu);
  s.taken = true;
  // Collect first: setenv and unsetenv change the array being walked.
  struct Entry {
    std::string name;
    std::string value;
    char* bytes;  // the start-up copy of "NAME=value"
  };
  std::vector<Entry> found;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    if (!is_own_secret(name) && !is_secret_looking_name(name)) continue;
    // The strings are owned copies because the bytes that entry views are zeroed below.
    found.push_back({std::string(name), std::string(entry.substr(eq + 1)), *e});
  }
  for (auto& f : found) {
    // Must be tested first: the program's own names also look secret, and the other branch would
    // put them back into the environment.
    if (is_own_secret(f.name)) {
      if (!f.value.empty()) s.values[f.name] = f.value;
      ::unsetenv(f.name.c_str());
    } else {
      ::setenv(f.name.c_str(), f.value.c_str(), 1);  // a heap copy for approved children
    }
    // Whatever environ points to now, the start-up bytes are the ones /proc shows.
    char* value = f.bytes + f.name.size() + 1;
    // Only the value is wiped, up to its terminator; for "A_KEY=xy" that is two bytes from offset
    // 6, and "A_KEY=" stays readable.
    std::memset(value, 0, std::strlen(value));
  }
}

std::optional<std::string> launch_secret(std::string_view name) {
  Secrets& s = secrets();
  std::lock_guard lock(s.mu);
  if (auto it = s.values.find(name); it != s.values.end()) return it->second;
  if (s.taken) return std::nullopt;
  // getenv needs a terminated string, which a string_view does not promise.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

void set_launch_secret(std::string_view name, std::string value) {
  Secrets& s = secrets();
  std::lock_guard lock(s.mu);
  s.values[std::string(name)] = std::move(value);
}

// Copies the stored secrets under the lock, then writes them as NAME=value entries, each closed by
// a NUL, before the read end is returned.
Result<UniqueFd> launch_secrets_pipe() {
  std::string payload;
  {
    Secrets& s = secrets();
    std::lock_guard lock(s.mu);
    for (const auto& [name, value] : s.values) {
      payload += name;
      payload += '=';
      payload += value;
      // An environment value cannot contain a NUL, so values with line breaks or "=" still
      // separate cleanly.
      payload += '\0';
    }
  }
  int fds[2];
  // Both ends start close-on-exec, so a program started from another thread meanwhile does not
  // inherit them; only the read end has the flag cleared, once the data is in.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("创建管道失败: " + errno_text(errno));
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::size_t done = 0;
  while (done < payload.size()) {  // a pipe holds 64 KiB, far more than a few secrets
    const ssize_t n = ::write(write_end.get(), payload.data() + done, payload.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("写入管道失败: " + errno_text(errno));
    done += static_cast<std::size_t>(n);
  }
  // The reader sees end of file only when no write end is open.
  write_end.reset();
  ::fcntl(read_end.get(), F_SETFD, 0);  // inherited by the new program
  return read_end;
}

// Collects everything up to end of file before splitting, since one read may stop in the middle of
// an entry.
Status read_launch_secrets(UniqueFd fd) {
  std::string payload;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("读取管道失败: " + errno_text(errno));
    if (n == 0) break;
    payload.append(buf, static_cast<std::size_t>(n));
  }
  fd.reset();
  std::size_t pos = 0;
  while (pos < payload.size()) {
    std::size_t end = payload.find('\0', pos);
    // A last entry without its NUL is still accepted.
    if (end == std::string::npos) end = payload.size();
    const std::string_view entry(payload.data() + pos, end - pos);
    // Splits at the first "=", so a value may contain more of them; entries with no "=" or a
    // foreign name are skipped.
    if (const std::size_t eq = entry.find('='); eq != std::string_view::npos && is_own_secret(entry.substr(0, eq)))
      set_launch_secret(entry.substr(0, eq), std::string(entry.substr(eq + 1)));
    pos = end + 1;
  }
  return {};
}

}  // namespace core
