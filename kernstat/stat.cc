#include "kernstat/internal.h"
#include "kernstat/kernstat.h"

namespace kernstat {

// The boot time is the "btime" line of <mount>/stat. The file is read whole: on hosts with many
// processors its interrupt line, which comes before btime, can be far longer than any fixed line buffer.
Result<Stat> FS::NewStat() const {
  const std::string path = Path("stat");
  Result<internal::FileContents> file = internal::ReadFile(path);
  if (!file) return platform::Fail(file.error());

  std::string_view btime;
  bool found = false;
  internal::ForEachLine(file->data, [&](std::string_view line) {
    if (line.size() >= 5 && line.starts_with("btime")) {
      btime = line;
      found = true;
    }
    return !found;
  });
  if (!found) {
    if (file->read_err) return platform::Fail(platform::Wrapf(file->read_err, "couldn't parse %s", path));
    return platform::Fail(platform::Errorf("couldn't parse %s, missing btime", path));
  }

  std::string_view rest = btime;
  std::string_view name = internal::NextField(&rest);
  std::string_view value = internal::NextField(&rest);
  if (name.empty() || value.empty() || !internal::NextField(&rest).empty()) {
    return platform::Fail(platform::Errorf("couldn't parse %s line %s", path, btime));
  }
  // 64-bit: seconds since the epoch pass 2^31 in 2038.
  Result<int64_t> boot = internal::ParseInt(value);
  if (!boot) return platform::Fail(platform::Wrapf(boot.error(), "couldn't parse %s", value));
  return Stat{*boot};
}

}  // namespace kernstat
