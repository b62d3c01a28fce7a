// Embedding the engine: open a directory, append and commit a few series, query them back by label
// matchers, close. The README shows this file; the build runs it as a test.
#include <cstdio>
#include <memory>

#include "platform/fs.h"
#include "quildra/db.h"

int main() {
  platform::Result<std::string> dir = platform::MkdirTemp("", "quildra-example-");
  if (!dir) return 1;

  // No logger, no metrics registry, the default options.
  platform::Result<std::unique_ptr<quildra::DB>> db = quildra::Open(*dir, nullptr, nullptr);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().message().c_str());
    return 1;
  }

  // One transaction: three series, ten samples each.
  std::unique_ptr<quildra::Appender> app = (*db)->Appender();
  for (const char* host : {"a", "b", "c"}) {
    quildra::labels::Labels series = quildra::labels::FromStrings("__name__", "cpu_seconds", "host", host);
    for (int64_t t = 0; t < 10; t++) {
      if (platform::Result<uint64_t> ref = app->Add(series, t * 1000, static_cast<double>(t)); !ref) {
        std::fprintf(stderr, "add: %s\n", ref.error().message().c_str());
        return 1;
      }
    }
  }
  if (platform::Error err = app->Commit()) {
    std::fprintf(stderr, "commit: %s\n", err.message().c_str());
    return 1;
  }

  // Every series of the metric over [0 s, 5 s].
  platform::Result<std::unique_ptr<quildra::Querier>> q = (*db)->Querier(0, 5000);
  if (!q) return 1;
  int samples = 0;
  {
    std::unique_ptr<quildra::SeriesSet> set =
        (*q)->Select({quildra::labels::NewEqualMatcher("__name__", "cpu_seconds")});
    while (set->Next()) {
      std::shared_ptr<quildra::SeriesIterator> it = set->At()->Iterator();
      while (it->Next()) {
        auto [t, v] = it->At();
        std::printf("%s %lld %g\n", set->At()->Labels().String().c_str(), static_cast<long long>(t), v);
        samples++;
      }
    }
    if (set->Err()) return 1;
  }
  if ((*q)->Close()) return 1;

  if (platform::Error err = (*db)->Close()) {
    std::fprintf(stderr, "close: %s\n", err.message().c_str());
    return 1;
  }
  (void)platform::RemoveAll(*dir);
  return samples == 3 * 6 ? 0 : 1;
}
