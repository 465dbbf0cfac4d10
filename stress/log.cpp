// The shared log: one channel on a temporary file, written by the parent's
// threads and by fork children. Every record is RECORD bytes, a size that
// divides the channel's buffer, so every write the channel makes holds whole
// records and the file (opened for appending) is a sequence of them, whoever
// wrote them: a byte written twice shows as a record seen twice.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kest/io.h"
#include "parts.h"

namespace stress {

namespace {

constexpr size_t RECORD = 16;
static_assert(KEST_CHANNEL_BUFFER % RECORD == 0, "a channel write must hold whole records");

kest_channel* g_log = nullptr;
int g_fd = -1;
std::string g_path;
std::atomic<uint64_t> g_parent_seq{0};  // parent records are numbered 0.. in this order
std::mutex g_expect_lock;               // guards g_children (the forking thread and the check)
std::map<unsigned, unsigned> g_children;

void write_record(char kind, uint64_t a, uint64_t b) {
  char rec[RECORD + 1];
  if (kind == 'p')
    snprintf(rec, sizeof rec, "p%014llu\n", (unsigned long long)(a % 100000000000000ULL));
  else
    snprintf(rec, sizeof rec, "c%05llu%09llu\n", (unsigned long long)(a % 100000), (unsigned long long)(b % 1000000000));
  kest_channel_write(g_log, rec, RECORD);
}

}  // namespace

void log_open() {
  const char* dir = getenv("TMPDIR");
  g_path = std::string(dir && *dir ? dir : "/tmp") + "/kest_stress_XXXXXX";
  std::vector<char> name(g_path.begin(), g_path.end());
  name.push_back('\0');
  g_fd = mkstemp(name.data());
  if (g_fd < 0) {
    perror("kest_stress: cannot make the log file");
    exit(2);
  }
  g_path = name.data();
  // Appending: the parent's and the children's writes land whole, one after another.
  fcntl(g_fd, F_SETFL, fcntl(g_fd, F_GETFL) | O_APPEND);
  g_log = kest_channel_open_fd(g_fd);
}

void log_parent_record() { write_record('p', g_parent_seq.fetch_add(1, std::memory_order_relaxed), 0); }
void log_child_record(unsigned fork_index, unsigned n) { write_record('c', fork_index, n); }
void log_flush() { kest_channel_flush(g_log); }

void log_expect_child(unsigned fork_index, unsigned records) {
  std::lock_guard<std::mutex> g(g_expect_lock);
  g_children[fork_index] = records;
}

void log_close() {
  kest_channel_close(g_log);
  g_log = nullptr;
  close(g_fd);
  if (violations() == 0) unlink(g_path.c_str());
  else fprintf(stderr, "kest_stress: the log is kept in %s\n", g_path.c_str());
}

void log_check() {
  kest_channel_flush(g_log);
  struct stat st;
  if (fstat(g_fd, &st) != 0) {
    violation("cannot read the log file %s", g_path.c_str());
    return;
  }
  std::vector<char> bytes((size_t)st.st_size);
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = pread(g_fd, bytes.data() + got, bytes.size() - got, (off_t)got);
    if (n <= 0) break;
    got += (size_t)n;
  }
  uint64_t parents = g_parent_seq.load(std::memory_order_relaxed);
  std::vector<uint8_t> parent_seen(parents, 0);
  std::map<unsigned, std::set<unsigned>> child_seen;
  uint64_t bad = 0, twice = 0;
  if (got % RECORD != 0) violation("the log is %zu bytes, not whole records", got);
  for (size_t at = 0; at + RECORD <= got; at += RECORD) {
    const char* r = bytes.data() + at;
    char text[RECORD + 1];
    memcpy(text, r, RECORD);
    text[RECORD] = '\0';
    unsigned long long a = 0, b = 0;
    if (r[RECORD - 1] != '\n') {
      bad++;
    } else if (r[0] == 'p' && sscanf(text + 1, "%14llu", &a) == 1 && a < parents) {
      if (parent_seen[a]++) twice++;
    } else if (r[0] == 'c' && sscanf(text + 1, "%5llu%9llu", &a, &b) == 2) {
      if (!child_seen[(unsigned)a].insert((unsigned)b).second) twice++;
    } else {
      bad++;
    }
  }
  uint64_t missing = 0;
  for (uint8_t s : parent_seen) missing += s == 0;
  if (bad) violation("%llu records of the log are torn or unknown", (unsigned long long)bad);
  if (twice) violation("%llu records of the log were written twice", (unsigned long long)twice);
  if (missing) violation("%llu of %llu parent records are missing from the log", (unsigned long long)missing,
                         (unsigned long long)parents);
  std::lock_guard<std::mutex> g(g_expect_lock);
  for (auto& [fork_index, records] : g_children) {
    size_t seen = child_seen.count(fork_index) ? child_seen[fork_index].size() : 0;
    if (seen != records) violation("fork child %u wrote %zu records, expected %u", fork_index, seen, records);
  }
}

}  // namespace stress
