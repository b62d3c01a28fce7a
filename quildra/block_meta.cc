#include "quildra/block_meta.h"

#include <absl/container/flat_hash_set.h>
#include <fcntl.h>

#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>

#include "platform/file.h"
#include "platform/fs.h"
#include "quildra/files.h"
#include "quildra/multi_error.h"

namespace quildra {

namespace {

using json = nlohmann::ordered_json;

json StatsJSON(const BlockStats& s) {
  json j = json::object();
  if (s.NumSamples != 0) j["numSamples"] = s.NumSamples;
  if (s.NumSeries != 0) j["numSeries"] = s.NumSeries;
  if (s.NumChunks != 0) j["numChunks"] = s.NumChunks;
  if (s.NumTombstones != 0) j["numTombstones"] = s.NumTombstones;
  return j;
}

enum class presence { optional, required };

// Reads a field of the expected JSON type; a present field of another type is an error, and so is a
// required one that is missing (or null).
template <typename T>
Error Field(const json& obj, const char* key, T* out, presence p = presence::optional) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    return p == presence::required ? platform::Errorf("meta file: %s missing", key) : Error();
  }
  if constexpr (std::is_same_v<T, uint64_t>) {
    if (!it->is_number_unsigned()) return platform::Errorf("meta file: %s is not an unsigned number", key);
  } else {
    static_assert(std::is_signed_v<T>);
    // A number beyond the field's range would wrap silently in get<T>().
    const bool fits = it->is_number_unsigned()
                          ? it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max())
                          : it->is_number_integer() && it->get<int64_t>() >= std::numeric_limits<T>::min() &&
                                it->get<int64_t>() <= std::numeric_limits<T>::max();
    if (!fits) return platform::Errorf("meta file: %s is not an integer in range", key);
  }
  *out = it->get<T>();
  return Error();
}

// A required ULID in its text form.
Result<ULID> ULIDField(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return platform::Fail(platform::Errorf("meta file: %s missing", key));
  if (!it->is_string()) return platform::Fail(platform::Errorf("meta file: %s is not a string", key));
  Result<ULID> u = platform::ParseULID(it->get_ref<const std::string&>());
  if (!u) return platform::Fail(platform::Wrapf(u.error(), "meta file: %s", key));
  return u;
}

// The first key that an object of the text repeats, if any: the parser would keep the last value
// given, and the text does not say which one it meant.
class duplicateKeys {
 public:
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      open_.pop_back();
    } else if (event == json::parse_event_t::key && !open_.empty() && !first_) {
      // A key is always within the innermost open object.
      const std::string& k = parsed.get_ref<const std::string&>();
      if (!open_.back().insert(k).second) first_ = k;
    }
    return true;
  }
  const std::optional<std::string>& first() const { return first_; }

 private:
  std::vector<absl::flat_hash_set<std::string>> open_;
  std::optional<std::string> first_;
};

// An object-valued key that may be left out: null when absent or null, an error when of another type.
Result<const json*> ObjectField(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return static_cast<const json*>(nullptr);
  if (!it->is_object()) return platform::Fail(platform::Errorf("meta file: %s is not an object", key));
  return &*it;
}

}  // namespace

std::string encodeMetaFile(const BlockMeta& meta) {
  json j = json::object();
  j["version"] = kMetaVersion1;
  j["ulid"] = meta.ulid.String();
  j["minTime"] = meta.MinTime;
  j["maxTime"] = meta.MaxTime;
  j["stats"] = StatsJSON(meta.Stats);
  json c = json::object();
  c["level"] = meta.Compaction.Level;
  if (!meta.Compaction.Sources.empty()) {
    json sources = json::array();
    for (const ULID& u : meta.Compaction.Sources) sources.push_back(u.String());
    c["sources"] = std::move(sources);
  }
  j["compaction"] = std::move(c);
  return j.dump(1, '\t') + "\n";
}

Result<BlockMeta> decodeMetaFile(std::string_view text) {
  duplicateKeys dup;
  const json j = json::parse(text.begin(), text.end(), std::ref(dup), /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return platform::Fail(Error::New("meta file: invalid JSON object"));
  if (dup.first()) return platform::Fail(platform::Errorf("meta file: duplicate key %s", *dup.first()));
  // A block's identity and range have no default: a file without them is not a block's meta.
  int version = 0;
  if (Error err = Field(j, "version", &version, presence::required)) return platform::Fail(err);
  if (version != kMetaVersion1)
    return platform::Fail(platform::Errorf("unexpected meta file version %d", version));

  BlockMeta m;
  auto ulid = ULIDField(j, "ulid");
  if (!ulid) return platform::Fail(ulid.error());
  m.ulid = *ulid;
  if (Error err = Field(j, "minTime", &m.MinTime, presence::required)) return platform::Fail(err);
  if (Error err = Field(j, "maxTime", &m.MaxTime, presence::required)) return platform::Fail(err);
  // No writer ends a block before it starts; an empty range starts where it ends.
  if (m.MinTime > m.MaxTime) {
    return platform::Fail(platform::Errorf("meta file: minTime %d is above maxTime %d", m.MinTime, m.MaxTime));
  }
  Result<const json*> stats = ObjectField(j, "stats");
  if (!stats) return platform::Fail(stats.error());
  if (const json* s = *stats) {
    for (auto [key, dst] :
         {std::pair{"numSamples", &m.Stats.NumSamples}, std::pair{"numSeries", &m.Stats.NumSeries},
          std::pair{"numChunks", &m.Stats.NumChunks}, std::pair{"numTombstones", &m.Stats.NumTombstones}}) {
      if (Error err = Field(*s, key, dst)) return platform::Fail(err);
    }
  }
  Result<const json*> compaction = ObjectField(j, "compaction");
  if (!compaction) return platform::Fail(compaction.error());
  if (const json* c = *compaction) {
    if (Error err = Field(*c, "level", &m.Compaction.Level)) return platform::Fail(err);
    if (auto src = c->find("sources"); src != c->end() && !src->is_null()) {
      if (!src->is_array()) return platform::Fail(Error::New("meta file: sources is not a list"));
      for (const json& s : *src) {
        if (!s.is_string()) return platform::Fail(Error::New("meta file: a source is not a string"));
        auto u = platform::ParseULID(s.get_ref<const std::string&>());
        if (!u) return platform::Fail(platform::Wrap(u.error(), "meta file: source"));
        m.Compaction.Sources.push_back(*u);
      }
    }
  }
  return m;
}

Result<BlockMeta> readMetaFile(const std::string& dir) {
  const std::string path = platform::JoinPath(dir, kMetaFilename);
  auto text = platform::ReadFile(path);
  if (!text) return platform::Fail(text.error());
  Result<BlockMeta> m = decodeMetaFile(*text);
  if (!m) return platform::Fail(platform::Wrap(m.error(), path));
  return m;
}

Error writeMetaFile(const std::string& dir, const BlockMeta& meta) {
  const std::string path = platform::JoinPath(dir, kMetaFilename);
  const std::string tmp = path + ".tmp";
  auto f = platform::File::Open(tmp, O_CREAT | O_TRUNC | O_WRONLY, 0666);
  if (!f) return f.error();
  // Synced before the rename so that a crash never leaves an empty meta.json in place.
  MultiError merr;
  merr.Add(f->Write(encodeMetaFile(meta)));
  merr.Add(f->Sync());
  merr.Add(f->Close());
  if (Error err = merr.Err()) {
    platform::Remove(tmp);
    return err;
  }
  return renameFile(tmp, path);
}

}  // namespace quildra
