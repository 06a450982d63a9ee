#include "account/crash_capture.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "account/build_id.hpp"
#include "account/crash_redact.hpp"
#include "core/file_io.hpp"
#include "core/panic.hpp"
#include "core/paths.hpp"
#include "core/temp_dir.hpp"

#ifndef MARLOW_SOURCE_ROOT
#define MARLOW_SOURCE_ROOT ""
#endif

namespace marlow::crash_reports {
namespace fs = std::filesystem;

namespace {

long this_tid() { return ::syscall(SYS_gettid); }

// ---- Resolving return addresses --------------------------------------------------------------

struct Mapping {
  std::uint64_t start = 0, end = 0, offset = 0;
  std::string path;
};

std::vector<Mapping> parse_maps(std::string_view maps) {
  std::vector<Mapping> out;
  std::size_t at = 0;
  while (at < maps.size()) {
    std::size_t nl = maps.find('\n', at);
    if (nl == std::string_view::npos) nl = maps.size();
    std::string_view line = maps.substr(at, nl - at);
    at = nl + 1;
    Mapping m;
    unsigned long long start = 0, end = 0, offset = 0;
    int path_at = 0;
    const std::string text(line);
    if (std::sscanf(text.c_str(), "%llx-%llx %*4s %llx %*s %*s %n", &start, &end, &offset, &path_at) < 3) continue;
    m.start = start;
    m.end = end;
    m.offset = offset;
    if (path_at > 0 && static_cast<std::size_t>(path_at) < text.size())
      m.path = text.substr(static_cast<std::size_t>(path_at));
    out.push_back(std::move(m));
  }
  return out;
}

std::string hex_of(const unsigned char* bytes, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += fmt::format("{:02x}", bytes[k]);
  return out;
}

// Build ids of the loaded modules, by load bias.
using BuildIds = std::map<std::uint64_t, std::string>;

BuildIds loaded_build_ids() {
  BuildIds ids;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& out = *static_cast<BuildIds*>(data);
        for (int k = 0; k < info->dlpi_phnum; ++k) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[k];
          if (ph.p_type != PT_NOTE) continue;
          auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
          const unsigned char* end = p + ph.p_memsz;
          while (p + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
            const unsigned char* name = p + sizeof(ElfW(Nhdr));
            const unsigned char* desc = name + ((note->n_namesz + 3) & ~3u);
            if (desc + note->n_descsz > end) break;
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
              out[info->dlpi_addr] = hex_of(desc, note->n_descsz);
            }
            p = desc + ((note->n_descsz + 3) & ~3u);
          }
        }
        return 0;
      },
      &ids);
  return ids;
}

std::string demangled(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || !out) return name;
  std::string text(out);
  std::free(out);
  return text;
}

struct Frame {
  std::string function;  // may be empty
  std::string file;      // relative when ours; empty when unknown
  int line = 0;
  std::string module;  // file name of the module
  std::uint64_t offset = 0;
  bool program = false;  // in the program's own executable
};

// Resolves each address in the mappings it was taken from; a module whose build id is not the
// one the crashed process had (or was not known) gives its name and offset only.
std::vector<Frame> resolve(const std::vector<std::uint64_t>& addresses, const std::vector<Mapping>& maps,
                           const BuildIds& ids) {
  static const Dwfl_Callbacks callbacks = {
      .find_elf = dwfl_build_id_find_elf,
      .find_debuginfo = dwfl_standard_find_debuginfo,
      .section_address = dwfl_offline_section_address,
      .debuginfo_path = nullptr,
  };
  Dwfl* dwfl = dwfl_begin(&callbacks);
  std::map<std::string, Dwfl_Module*> reported;
  std::vector<Frame> out;
  // The program itself is the first file mapped.
  std::string program;
  for (const Mapping& m : maps) {
    if (!m.path.empty() && m.path[0] == '/') {
      program = m.path;
      break;
    }
  }
  if (dwfl) dwfl_report_begin(dwfl);
  for (std::size_t k = 0; k < addresses.size(); ++k) {
    // A return address points after its call; look one byte back for all but the first frame.
    const std::uint64_t addr = k == 0 ? addresses[k] : addresses[k] - 1;
    Frame frame;
    const Mapping* hit = nullptr;
    for (const Mapping& m : maps) {
      if (addr >= m.start && addr < m.end) {
        hit = &m;
        break;
      }
    }
    if (!hit || hit->path.empty() || hit->path[0] != '/') {
      frame.module = "?";
      frame.offset = addr;
      out.push_back(frame);
      continue;
    }
    std::uint64_t base = hit->start - hit->offset;
    for (const Mapping& m : maps) {
      if (m.path == hit->path && m.offset == 0) {
        base = m.start;
        break;
      }
    }
    frame.module = fs::path(hit->path).filename().string();
    frame.offset = addr - base;
    frame.program = hit->path == program;
    auto id = ids.find(base);
    if (dwfl && id != ids.end()) {
      auto it = reported.find(hit->path);
      Dwfl_Module* module = nullptr;
      if (it == reported.end()) {
        module = dwfl_report_elf(dwfl, frame.module.c_str(), hit->path.c_str(), -1, base, false);
        if (module) {
          const unsigned char* bits = nullptr;
          GElf_Addr vaddr = 0;
          int len = dwfl_module_build_id(module, &bits, &vaddr);
          if (len <= 0 || hex_of(bits, static_cast<std::size_t>(len)) != id->second) module = nullptr;
        }
        reported[hit->path] = module;
      } else {
        module = it->second;
      }
      if (module) {
        if (const char* name = dwfl_module_addrname(module, addr)) frame.function = demangled(name);
        if (Dwfl_Line* line = dwfl_module_getsrc(module, addr)) {
          int lineno = 0;
          if (const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr)) {
            frame.file = relative_source(file);
            frame.line = lineno;
          }
        }
      }
    }
    out.push_back(std::move(frame));
  }
  if (dwfl) {
    dwfl_report_end(dwfl, nullptr, nullptr);
    dwfl_end(dwfl);
  }
  return out;
}

std::string trace_text(const std::vector<Frame>& frames) {
  std::string out;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const Frame& f = frames[k];
    out += fmt::format("#{} ", k);
    if (!f.function.empty()) out += f.function;
    else out += fmt::format("{}+0x{:x}", f.module, f.offset);
    if (!f.file.empty()) out += fmt::format(" at {}:{}", f.file, f.line);
    out += '\n';
  }
  return out;
}

bool is_capture_frame(const Frame& f) {
  return f.file.ends_with("account/crash_capture.cpp") || f.file.ends_with("core/panic.cpp");
}

// The first frame of the program's own code with a source line, outside the capture itself;
// else the first with a source line at all.
const Frame* first_located(const std::vector<Frame>& frames) {
  for (const Frame& f : frames) {
    if (f.program && !f.file.empty() && !is_capture_frame(f)) return &f;
  }
  for (const Frame& f : frames) {
    if (!f.file.empty() && !is_capture_frame(f)) return &f;
  }
  return nullptr;
}

std::string read_self_maps() {
  auto text = core::read_file_at(AT_FDCWD, "/proc/self/maps", 64u << 20);
  return text ? *text : std::string();
}

// ---- The installed state ---------------------------------------------------------------------

std::once_flag INSTALLED;
Sink SINK;
core::PanicHook PREVIOUS_PANIC;
std::terminate_handler PREVIOUS_TERMINATE = nullptr;

Report report_of(std::string message_with_place, std::string trace, TimePoint at, std::string id) {
  Report r;
  r.report_id = std::move(id);
  r.kind = REPORT_KIND;
  r.app_version = cap(SINK.app_version, APP_VERSION_MAX_CHARS);
  r.os_version = SINK.os_version;
  r.message = cap(redact(message_with_place, SINK.person), MESSAGE_MAX_CHARS);
  r.backtrace = cap(redact(take_lines(trace), SINK.person), BACKTRACE_MAX_CHARS);
  r.occurred_at = format_rfc3339_utc(at);
  return r;
}

// The program's own failure, on the failing thread: a report while consent allows. `file` empty
// means "where the trace says".
void capture_failure(std::string_view message, std::string_view file, unsigned line) {
  const TimePoint at = Clock::now();
  if (!consent_of(first_run_record(consent_entry_path(SINK.data_dir))).any()) return;
  void* raw[128];
  const int depth = ::backtrace(raw, 128);
  std::vector<std::uint64_t> addresses;
  for (int k = 0; k < depth; ++k) addresses.push_back(reinterpret_cast<std::uintptr_t>(raw[k]));
  const std::vector<Frame> frames = resolve(addresses, parse_maps(read_self_maps()), loaded_build_ids());
  auto id = new_report_id();
  if (!id) return;
  std::string place;
  if (!file.empty()) {
    place = fmt::format("{}:{}", relative_source(file), line);
  } else if (const Frame* f = first_located(frames)) {
    place = fmt::format("{}:{}", f->file, f->line);
  } else {
    place = "an unknown place";
  }
  const Report report = report_of(fmt::format("{} at {}", message, place), trace_text(frames), at, *id);
  write_report(SINK.data_dir, report, at);
}

// This thread is capturing a failure: a failure inside the capture is not captured again, and
// a fault there goes straight to the previous handler. Read by the signal handler too.
thread_local bool CAPTURING = false;

template <typename Body>
void guarded(Body body) {
  if (CAPTURING) return;
  CAPTURING = true;
  try {
    body();
  } catch (...) {
  }
  CAPTURING = false;
}

void on_panic(const core::PanicInfo& info) {
  guarded([&] { capture_failure(info.message, info.file, info.line); });
  if (PREVIOUS_PANIC) PREVIOUS_PANIC(info);
}

void on_terminate() {
  guarded([&] {
    std::string message = NO_KNOWN_TYPE;
    if (std::exception_ptr e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        message = x.what();
      } catch (...) {
      }
    }
    capture_failure(message, {}, 0);
  });
  core::note_expected_abort();
  if (PREVIOUS_TERMINATE) PREVIOUS_TERMINATE();
  std::abort();
}

// ---- Native crashes: everything below runs in the signal handler or prepares for it -----------

constexpr int SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t SIGNAL_COUNT = sizeof(SIGNALS) / sizeof(SIGNALS[0]);

struct NativeState {
  int stub_dir_fd = -1;
  char stub_name[64] = {};
  char part_name[64] = {};
  char consent_path[4096] = {};
  struct sigaction previous[SIGNAL_COUNT] = {};
  char modules[16384] = {};  // "module 0x<bias> <build id>\n" lines made at installation
  std::size_t modules_len = 0;
};
NativeState NATIVE;
std::atomic<long> NATIVE_CLAIM{0};
char CONSENT_BYTES[64 * 1024];
char CONSENT_VALUE[64 * 1024];
char COPY_BUFFER[4096];
alignas(16) char ALT_STACK[128 * 1024];

struct Out {
  int fd;
  char buf[512];
  std::size_t len = 0;
  void flush() {
    std::size_t done = 0;
    while (done < len) {
      ssize_t n = ::write(fd, buf + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    len = 0;
  }
  void put(const char* s, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) {
      if (len == sizeof(buf)) flush();
      buf[len++] = s[k];
    }
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void dec(long long v) {
    char tmp[24];
    int n = 0;
    unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    if (v < 0) put("-", 1);
    while (n) put(&tmp[--n], 1);
  }
  void hex(unsigned long long v) {
    char tmp[20];
    int n = 0;
    do {
      tmp[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v);
    put("0x", 2);
    while (n) put(&tmp[--n], 1);
  }
};

// -- The consent entry read without allocation.

struct Scan {
  const char* p;
  const char* end;
  void ws() {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  }
  bool eat(char c) {
    ws();
    if (p < end && *p == c) {
      ++p;
      return true;
    }
    return false;
  }
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A JSON string at the cursor, decoded into out (when given) up to cap bytes; *len is the decoded
// length, or cap + 1 when it did not fit.
bool scan_string(Scan& s, char* out, std::size_t cap, std::size_t* len) {
  s.ws();
  if (s.p >= s.end || *s.p != '"') return false;
  ++s.p;
  std::size_t n = 0;
  auto emit = [&](unsigned char c) {
    if (out && n < cap) out[n] = static_cast<char>(c);
    ++n;
  };
  while (s.p < s.end) {
    char c = *s.p++;
    if (c == '"') {
      if (len) *len = n > cap ? cap + 1 : n;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') {
      emit(static_cast<unsigned char>(c));
      continue;
    }
    if (s.p >= s.end) return false;
    char e = *s.p++;
    switch (e) {
      case '"': emit('"'); break;
      case '\\': emit('\\'); break;
      case '/': emit('/'); break;
      case 'b': emit('\b'); break;
      case 'f': emit('\f'); break;
      case 'n': emit('\n'); break;
      case 'r': emit('\r'); break;
      case 't': emit('\t'); break;
      case 'u': {
        if (s.end - s.p < 4) return false;
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
          int d = hex_digit(s.p[k]);
          if (d < 0) return false;
          v = v * 16 + static_cast<unsigned>(d);
        }
        s.p += 4;
        // Only ASCII matters to the names looked for; anything else stands as one byte that
        // matches none of them.
        emit(v < 0x80 ? static_cast<unsigned char>(v) : 0x80);
        break;
      }
      default: return false;
    }
  }
  return false;
}

// Any value: a string, a bracketed value (brackets inside strings skipped), or a bare word.
bool skip_value(Scan& s) {
  s.ws();
  if (s.p >= s.end) return false;
  if (*s.p == '"') return scan_string(s, nullptr, 0, nullptr);
  if (*s.p == '{' || *s.p == '[') {
    std::size_t depth = 0;
    while (s.p < s.end) {
      char c = *s.p;
      if (c == '"') {
        if (!scan_string(s, nullptr, 0, nullptr)) return false;
        continue;
      }
      ++s.p;
      if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') {
        if (--depth == 0) return true;
      }
    }
    return false;
  }
  const char* from = s.p;
  while (s.p < s.end && *s.p != ',' && *s.p != '}' && *s.p != ']' && *s.p != ' ' && *s.p != '\t' && *s.p != '\n' &&
         *s.p != '\r')
    ++s.p;
  return s.p > from;
}

bool key_is(const char* key, std::size_t len, const char* want) {
  return len == std::strlen(want) && std::memcmp(key, want, len) == 0;
}

Consent scan_consent(const char* bytes, std::size_t size) {
  Consent none;
  Scan s{bytes, bytes + size};
  std::size_t value_len = 0;
  if (s.eat('{')) {
    int ks = 0, vs = 0;
    if (!s.eat('}')) {
      do {
        char key[8];
        std::size_t key_len = 0;
        if (!scan_string(s, key, sizeof key, &key_len) || !s.eat(':')) return none;
        s.ws();
        if (key_is(key, key_len, "k")) {
          if (!scan_string(s, nullptr, 0, nullptr)) return none;
          ++ks;
        } else if (key_is(key, key_len, "v")) {
          if (!scan_string(s, CONSENT_VALUE, sizeof CONSENT_VALUE, &value_len)) return none;
          ++vs;
        } else if (!skip_value(s)) {
          return none;
        }
      } while (s.eat(','));
      if (!s.eat('}')) return none;
    }
    if (ks != 1 || vs != 1) return none;
  } else if (s.eat('[')) {
    if (!scan_string(s, nullptr, 0, nullptr) || !s.eat(',') ||
        !scan_string(s, CONSENT_VALUE, sizeof CONSENT_VALUE, &value_len) || !s.eat(']'))
      return none;
  } else {
    return none;
  }
  s.ws();
  if (s.p != s.end || value_len > sizeof CONSENT_VALUE) return none;

  Scan v{CONSENT_VALUE, CONSENT_VALUE + value_len};
  Consent found;
  if (!v.eat('{')) return none;
  if (v.eat('}')) {
    v.ws();
    return v.p == v.end ? found : none;
  }
  do {
    char key[32];
    std::size_t key_len = 0;
    if (!scan_string(v, key, sizeof key, &key_len) || !v.eat(':')) return none;
    v.ws();
    const bool is_true = v.end - v.p >= 4 && std::memcmp(v.p, "true", 4) == 0 &&
                         (v.end - v.p == 4 || std::strchr(",} \t\r\n", v.p[4]) != nullptr);
    if (key_is(key, key_len, "crash_reports")) found.store = is_true;
    if (key_is(key, key_len, "crash_send")) found.send = is_true;
    if (!skip_value(v)) return none;
  } while (v.eat(','));
  if (!v.eat('}')) return none;
  v.ws();
  return v.p == v.end ? found : none;
}

bool native_consent() {
  int fd = ::open(NATIVE.consent_path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            static_cast<std::size_t>(st.st_size) <= sizeof CONSENT_BYTES;
  std::size_t got = 0;
  while (ok && got < sizeof CONSENT_BYTES) {
    ssize_t n = ::read(fd, CONSENT_BYTES + got, sizeof CONSENT_BYTES - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ok && got < sizeof CONSENT_BYTES && scan_consent(CONSENT_BYTES, got).any();
}

std::uint64_t fault_pc(void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  if (!uc) return 0;
#if defined(__x86_64__)
  return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return uc->uc_mcontext.pc;
#else
  return 0;
#endif
}

void write_stub(int sig, siginfo_t* info, void* context) {
  int fd = ::openat(NATIVE.stub_dir_fd, NATIVE.part_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  Out out{fd};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  out.put("marlow-crash-stub 1\nsignal ");
  out.dec(sig);
  out.put("\ncode ");
  out.dec(info ? info->si_code : 0);
  out.put("\naddress ");
  out.hex(info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0);
  out.put("\nsender ");
  out.dec(info && info->si_code <= 0 ? info->si_pid : 0);
  out.put("\npid ");
  out.dec(::getpid());
  out.put("\ntime ");
  out.dec(now.tv_sec);
  out.put(" ");
  out.dec(now.tv_nsec);
  out.put("\npc ");
  out.hex(fault_pc(context));
  out.put("\n");
  void* frames[NATIVE_FRAMES];
  const int depth = ::backtrace(frames, static_cast<int>(NATIVE_FRAMES));
  for (int k = 0; k < depth; ++k) {
    out.put("frame ");
    out.hex(reinterpret_cast<std::uintptr_t>(frames[k]));
    out.put("\n");
  }
  out.put(NATIVE.modules, NATIVE.modules_len);
  out.put("maps\n");
  out.flush();
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    std::size_t total = 0;
    while (total < (16u << 20)) {
      ssize_t n = ::read(maps, COPY_BUFFER, sizeof COPY_BUFFER);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.put(COPY_BUFFER, static_cast<std::size_t>(n));
      total += static_cast<std::size_t>(n);
    }
    ::close(maps);
  }
  out.put("end\n");
  out.flush();
  ::close(fd);
  ::renameat(NATIVE.stub_dir_fd, NATIVE.part_name, NATIVE.stub_dir_fd, NATIVE.stub_name);
}

std::size_t signal_index(int sig) {
  for (std::size_t k = 0; k < SIGNAL_COUNT; ++k) {
    if (SIGNALS[k] == sig) return k;
  }
  return 0;
}

// The previous action back, and the signal on its course: a fault the hardware raised happens
// again when the handler returns; a sent one is raised again (blocked until we return).
void pass_on(int sig, siginfo_t* info) {
  ::sigaction(sig, &NATIVE.previous[signal_index(sig)], nullptr);
  if (!info || info->si_code <= 0 || sig == SIGABRT) ::raise(sig);
}

void on_native_crash(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const long me = this_tid();
  const bool handled_failure = sig == SIGABRT && core::abort_was_expected();
  if (handled_failure || CAPTURING) {
    pass_on(sig, info);
    errno = saved_errno;
    return;
  }
  long none = 0;
  if (!NATIVE_CLAIM.compare_exchange_strong(none, me)) {
    if (none != me) {
      // Another thread is recording this process's crash; it ends the process. Should it not,
      // this thread's failure takes its own course after a while.
      for (int k = 0; k < 1000; ++k) {
        timespec pause{0, 10'000'000};
        ::nanosleep(&pause, nullptr);
      }
    }
    pass_on(sig, info);
    errno = saved_errno;
    return;
  }
  if (native_consent()) write_stub(sig, info, context);
  pass_on(sig, info);
  errno = saved_errno;
}

void prepare_native(const Sink& sink) {
  auto id = new_report_id();
  if (!id) return;
  int dir = ::open(sink.stub_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  const std::string consent = consent_entry_path(sink.data_dir).string();
  if (consent.size() >= sizeof NATIVE.consent_path) {
    ::close(dir);
    return;
  }
  NATIVE.stub_dir_fd = dir;
  std::snprintf(NATIVE.stub_name, sizeof NATIVE.stub_name, "marlow-crash-%s.stub", id->c_str());
  std::snprintf(NATIVE.part_name, sizeof NATIVE.part_name, ".marlow-crash-%s.part", id->c_str());
  std::memcpy(NATIVE.consent_path, consent.c_str(), consent.size() + 1);
  std::string modules;
  for (const auto& [bias, hex] : loaded_build_ids()) {
    std::string line = fmt::format("module 0x{:x} {}\n", bias, hex);
    if (modules.size() + line.size() > sizeof NATIVE.modules) break;
    modules += line;
  }
  std::memcpy(NATIVE.modules, modules.data(), modules.size());
  NATIVE.modules_len = modules.size();
  // The unwinder loads its library on first use: do that now, not in the handler.
  void* warm[4];
  ::backtrace(warm, 4);
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
    stack_t alt{};
    alt.ss_sp = ALT_STACK;
    alt.ss_size = sizeof ALT_STACK;
    ::sigaltstack(&alt, nullptr);
  }
  for (std::size_t k = 0; k < SIGNAL_COUNT; ++k) {
    struct sigaction action {};
    action.sa_sigaction = on_native_crash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGNALS[k], &action, &NATIVE.previous[k]);
  }
}

// ---- Records of native crashes into reports ---------------------------------------------------

struct Stub {
  int signal = 0;
  int code = 0;
  std::uint64_t address = 0;
  long sender = 0;
  long pid = 0;
  std::int64_t seconds = 0;
  long nanos = 0;
  std::uint64_t pc = 0;
  std::vector<std::uint64_t> frames;
  BuildIds modules;
  std::string maps;
};

std::optional<Stub> parse_stub(std::string_view text) {
  Stub stub;
  std::size_t at = 0;
  auto next_line = [&](std::string_view& line) {
    if (at >= text.size()) return false;
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) return false;
    line = text.substr(at, nl - at);
    at = nl + 1;
    return true;
  };
  std::string_view line;
  if (!next_line(line) || line != "marlow-crash-stub 1") return std::nullopt;
  bool seen_time = false;
  while (next_line(line)) {
    if (line == "maps") {
      const std::string_view rest = text.substr(at);
      if (!rest.ends_with("end\n")) return std::nullopt;
      stub.maps = std::string(rest.substr(0, rest.size() - 4));
      if (!seen_time || stub.signal <= 0) return std::nullopt;
      return stub;
    }
    const std::string l(line);
    unsigned long long u = 0, v = 0;
    long long s = 0, t = 0;
    char hex[129] = {};
    if (std::sscanf(l.c_str(), "signal %lld", &s) == 1) stub.signal = static_cast<int>(s);
    else if (std::sscanf(l.c_str(), "code %lld", &s) == 1) stub.code = static_cast<int>(s);
    else if (std::sscanf(l.c_str(), "address %llx", &u) == 1) stub.address = u;
    else if (std::sscanf(l.c_str(), "sender %lld", &s) == 1) stub.sender = static_cast<long>(s);
    else if (std::sscanf(l.c_str(), "pid %lld", &s) == 1) stub.pid = static_cast<long>(s);
    else if (std::sscanf(l.c_str(), "time %lld %lld", &s, &t) == 2) {
      stub.seconds = s;
      stub.nanos = static_cast<long>(t);
      seen_time = true;
    } else if (std::sscanf(l.c_str(), "pc %llx", &u) == 1) stub.pc = u;
    else if (std::sscanf(l.c_str(), "frame %llx", &u) == 1) {
      if (stub.frames.size() < NATIVE_FRAMES) stub.frames.push_back(u);
    } else if (std::sscanf(l.c_str(), "module %llx %128s", &v, hex) == 2) stub.modules[v] = hex;
    else return std::nullopt;
  }
  return std::nullopt;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

std::string code_meaning(const Stub& stub) {
  if (stub.code <= 0) {
    if (stub.sender != 0 && stub.sender != stub.pid) return fmt::format("sent by another process, pid {}", stub.sender);
    return stub.signal == SIGABRT ? "abort" : "raised by the program itself";
  }
  switch (stub.signal) {
    case SIGSEGV:
      if (stub.code == SEGV_MAPERR) return "address not mapped to object";
      if (stub.code == SEGV_ACCERR) return "invalid permissions for mapped object";
      break;
    case SIGBUS:
      if (stub.code == BUS_ADRALN) return "invalid address alignment";
      if (stub.code == BUS_ADRERR) return "nonexistent physical address";
      if (stub.code == BUS_OBJERR) return "object-specific hardware error";
      break;
    case SIGFPE:
      if (stub.code == FPE_INTDIV) return "integer divide by zero";
      if (stub.code == FPE_INTOVF) return "integer overflow";
      if (stub.code == FPE_FLTDIV) return "floating-point divide by zero";
      if (stub.code == FPE_FLTINV) return "invalid floating-point operation";
      break;
    case SIGILL:
      if (stub.code == ILL_ILLOPC) return "illegal opcode";
      if (stub.code == ILL_ILLOPN) return "illegal operand";
      if (stub.code == ILL_PRVOPC) return "privileged opcode";
      break;
    default: break;
  }
  return fmt::format("code {}", stub.code);
}

Report report_of_stub(const Stub& stub, std::string id) {
  // The handler's own frames and the signal trampoline come first: start at the faulting place.
  std::vector<std::uint64_t> addresses = stub.frames;
  std::size_t from = addresses.size() > 2 ? 2 : 0;
  for (std::size_t k = 0; k < addresses.size(); ++k) {
    if (stub.pc != 0 && addresses[k] == stub.pc) {
      from = k;
      break;
    }
  }
  addresses.erase(addresses.begin(), addresses.begin() + static_cast<std::ptrdiff_t>(from));
  if (addresses.empty() && stub.pc != 0) addresses.push_back(stub.pc);
  const std::vector<Frame> frames = resolve(addresses, parse_maps(stub.maps), stub.modules);
  std::string place = "an unknown place";
  if (const Frame* f = first_located(frames)) place = fmt::format("{}:{}", f->file, f->line);
  else if (!frames.empty()) place = fmt::format("{}+0x{:x}", frames.front().module, frames.front().offset);
  const TimePoint at = TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(stub.seconds) +
                                                                             std::chrono::nanoseconds(stub.nanos)));
  return report_of(fmt::format("{} ({}) at {}", signal_name(stub.signal), code_meaning(stub), place),
                   trace_text(frames), at, std::move(id));
}

constexpr std::string_view STUB_PREFIX = "marlow-crash-";
constexpr std::string_view STUB_SUFFIX = ".stub";
constexpr std::size_t STUB_MAX_BYTES = 32u << 20;

}  // namespace

std::string os_version_from(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  unsigned long parts[3] = {0, 0, 0};
  std::size_t count = 0, at = 0;
  while (true) {
    std::size_t digits = 0;
    unsigned long value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 9) {
      value = value * 10 + static_cast<unsigned long>(text[at] - '0');
      ++at;
      ++digits;
    }
    if (digits == 0 || count == 3) return {};
    parts[count++] = value;
    if (at == text.size()) break;
    if (text[at] != '.') return {};
    ++at;
  }
  return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

std::string os_version() {
  auto text = core::read_regular_file("/etc/debian_version", 256);
  return text ? os_version_from(*text) : std::string();
}

std::optional<std::string> new_report_id() {
  uuid_t id;
  uuid_generate_random(id);
  char text[UUID_STR_LEN];
  uuid_unparse_lower(id, text);
  return std::string(text);
}

std::string take_lines(std::string_view trace, std::size_t max_chars) {
  std::size_t chars = 0, at = 0, taken = 0;
  while (at < trace.size()) {
    std::size_t nl = trace.find('\n', at);
    const std::size_t end = nl == std::string_view::npos ? trace.size() : nl + 1;
    std::size_t line_chars = 0;
    for (std::size_t b = at; b < end; ++b) {
      if ((static_cast<unsigned char>(trace[b]) & 0xC0) != 0x80) ++line_chars;
    }
    if (taken > 0 && chars + line_chars > max_chars) break;
    chars += line_chars;
    at = end;
    taken = end;
  }
  return std::string(trace.substr(0, taken));
}

std::string relative_source(std::string_view file) {
  const std::string_view root = MARLOW_SOURCE_ROOT;
  if (!root.empty() && file.starts_with(root)) return std::string(file.substr(root.size()));
  while (file.starts_with("../") || file.starts_with("./")) file.remove_prefix(file.starts_with("./") ? 2 : 3);
  return std::string(file);
}

Consent consent_scan(std::string_view entry_bytes) {
  static std::mutex lock;  // the scanner's buffers are the handler's; tests call it from threads
  std::lock_guard guard(lock);
  if (entry_bytes.size() >= sizeof CONSENT_BYTES) return {};
  return scan_consent(entry_bytes.data(), entry_bytes.size());
}

std::size_t collect_native_crashes(const fs::path& data_dir, const fs::path& stub_dir, TimePoint now) {
  // Two listings at once must not write the same report through one temporary name.
  static std::mutex one_at_a_time;
  std::lock_guard turn(one_at_a_time);
  int dir = ::open(stub_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return 0;
  std::vector<std::string> names;
  if (DIR* listing = ::fdopendir(::fcntl(dir, F_DUPFD_CLOEXEC, 0))) {
    while (const dirent* entry = ::readdir(listing)) {
      std::string_view name = entry->d_name;
      if (!name.starts_with(STUB_PREFIX) || !name.ends_with(STUB_SUFFIX)) continue;
      std::string_view id = name.substr(STUB_PREFIX.size(), name.size() - STUB_PREFIX.size() - STUB_SUFFIX.size());
      if (is_report_id(id)) names.emplace_back(name);
    }
    ::closedir(listing);
  }
  std::size_t written = 0;
  if (!names.empty()) {
    const bool allowed = consent_of(first_run_record(consent_entry_path(data_dir))).any();
    for (const std::string& name : names) {
      const std::string id = name.substr(STUB_PREFIX.size(), name.size() - STUB_PREFIX.size() - STUB_SUFFIX.size());
      if (allowed) {
        if (auto text = core::read_regular_file_at(dir, name, STUB_MAX_BYTES)) {
          if (auto stub = parse_stub(*text)) {
            if (write_report(data_dir, report_of_stub(*stub, id), now)) ++written;
          }
        }
      }
      ::unlinkat(dir, name.c_str(), 0);
    }
  }
  ::close(dir);
  return written;
}

void install(const Sink& sink) {
  std::call_once(INSTALLED, [&] {
    SINK = sink;
    // Records of an earlier run become reports now; with none (the usual case) this is one
    // look at a folder.
    collect_native_crashes(SINK.data_dir, SINK.stub_dir, Clock::now());
    PREVIOUS_PANIC = core::take_panic_hook();
    core::set_panic_hook(on_panic);
    PREVIOUS_TERMINATE = std::set_terminate(on_terminate);
    prepare_native(SINK);
    set_before_listing([](const fs::path& data_dir, TimePoint now) {
      if (data_dir == SINK.data_dir) collect_native_crashes(data_dir, SINK.stub_dir, now);
    });
  });
}

void install_panic_hook() {
  auto data = core::app_data_dir();
  if (!data) return;
  auto temp = core::private_temp_dir();
  Sink sink{*data, temp ? *temp : fs::path(), std::string(build_id::FALLBACK_VERSION), os_version(), this_person()};
  install(sink);
}

}  // namespace marlow::crash_reports
