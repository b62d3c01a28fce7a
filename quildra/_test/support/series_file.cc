#include "quildra/_test/support/series_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "absl/container/flat_hash_map.h"
#include "pkg/labels/labels.h"
#include "pkg/textparse/parse.h"

namespace quildra {

namespace {

// read(2), retried when interrupted.
ssize_t ReadSome(int fd, char* p, size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, p, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

platform::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::Fail(platform::SysError("open " + path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return platform::Fail(platform::SysError("stat " + path, errno));
  std::string data;
  int err = 0;
  data.resize_and_overwrite(static_cast<size_t>(st.st_size), [&](char* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      const ssize_t r = ReadSome(fd, p + got, n - got);
      if (r <= 0) {
        err = r < 0 ? errno : 0;
        break;
      }
      got += static_cast<size_t>(r);
    }
    return got;
  });
  // Whatever lies beyond the size fstat gave (a special or a growing file).
  char more[65536];
  while (err == 0) {
    const ssize_t r = ReadSome(fd, more, sizeof more);
    if (r < 0) err = errno;
    if (r <= 0) break;
    data.append(more, static_cast<size_t>(r));
  }
  if (err != 0) return platform::Fail(platform::SysError("read " + path, err));
  return data;
}

// The engine's set of the same labels; the strings of ls are moved out.
labels::Labels ToEngine(pkg::labels::Labels& ls) {
  labels::Labels out;
  out.reserve(ls.size());
  for (pkg::labels::Label& l : ls) out.push_back(labels::Label{std::move(l.Name), std::move(l.Value)});
  return out;
}

}  // namespace

namespace series_file_internal {

std::pair<std::vector<labels::Labels>, platform::Error> TakeLabelSets(std::string_view data, int64_t n,
                                                                      HashFn hash) {
  std::vector<labels::Labels> sets;
  // The first set taken for each hash; later sets with the same hash are chained through next_same.
  absl::flat_hash_map<uint64_t, size_t> first_by_hash;
  std::vector<size_t> next_same;
  constexpr size_t kNone = SIZE_MAX;
  // True when ls was not taken before; a set new to its hash chain is linked into it.
  const auto is_new = [&](const labels::Labels& ls) {
    auto [it, fresh] = first_by_hash.try_emplace(hash(ls), sets.size());
    if (fresh) return true;
    for (size_t i = it->second;; i = next_same[i]) {
      if (sets[i].Equals(ls)) return false;
      if (next_same[i] == kNone) {
        next_same[i] = sets.size();
        return true;
      }
    }
  };

  // Room for every set up front: no line holds more than one.
  const auto lines = static_cast<int64_t>(std::count(data.begin(), data.end(), '\n')) + 1;
  const auto room = static_cast<size_t>(std::clamp<int64_t>(n, 0, lines));
  sets.reserve(room);
  next_same.reserve(room);
  first_by_hash.reserve(room);

  pkg::textparse::Parser p(data);
  pkg::labels::Labels parsed;  // reused: its strings move into the engine's set
  parsed.reserve(10);
  // Next is asked before the count is compared: the line after the n-th set is read too.
  while (p.Next() && static_cast<int64_t>(sets.size()) < n) {
    parsed.clear();
    p.Metric(&parsed);
    labels::Labels ls = ToEngine(parsed);
    if (!is_new(ls)) continue;
    sets.push_back(std::move(ls));
    next_same.push_back(kNone);
  }
  if (platform::Error err = p.Err()) return {{}, err};
  if (static_cast<int64_t>(sets.size()) < n) {
    const int64_t found = static_cast<int64_t>(sets.size());
    return {std::move(sets), platform::Errorf("requested %d metrics but found %d", n, found)};
  }
  return {std::move(sets), platform::Error()};
}

}  // namespace series_file_internal

std::pair<std::vector<labels::Labels>, platform::Error> readVelmoraLabels(const std::string& path,
                                                                          int64_t n) {
  auto data = ReadFile(path);
  if (!data) return {{}, data.error()};
  return series_file_internal::TakeLabelSets(*data, n, [](const labels::Labels& ls) { return ls.Hash(); });
}

}  // namespace quildra
