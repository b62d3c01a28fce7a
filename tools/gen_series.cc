// Writes a series data file: sample lines in the text exposition format, as a fleet of monitored
// services would expose them when scraped one after another.
//
//   gen_series <20k|1m|all> <path>
//
// The output depends on nothing but this program: a fixed pseudo-random sequence drives every choice,
// so each build writes the same bytes. Every source (a service on a host) exposes 50 to 150 metric
// families, each preceded by its # HELP and # TYPE lines: counters, gauges, untyped values, histogram
// buckets up to le="+Inf" with _sum and _count, summaries with quantiles. Sets hold 3 to 12 labels
// (__name__ included), every label name starts with a lowercase letter, no value is empty, no set
// repeats a name. Some values hold UTF-8 and the escapes \" \\ \n \t; a few sets exceed 1024 bytes; some
// lines carry a timestamp, some values are NaN or infinite, and some sets are written twice.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Ends the process with status 1. Since it never returns, DimIndex needs no return after its loop
// and main may leave target and seed unset for an unknown kind. Output moves its temporary file
// into place only in Finish, so a run that stops here leaves any earlier file at the target path
// as it was.
[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "gen_series: %s\n", msg.c_str());
  std::exit(1);
}

// splitmix64: small, fast and fully specified, so the output never depends on a library's choices.
class Rng {
 public:
  // The seed is the whole state: equal seeds give equal sequences. Every draw moves the state, so
  // adding, dropping or reordering one draw anywhere changes all the choices after it.
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    // The state advances by an odd constant, so it passes through all 2^64 values before it
    // repeats. The shifts and multiplications below only scramble a copy; the state itself stays a
    // plain counter.
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n), n > 0.
  uint64_t Below(uint64_t n) { return Next() % n; }
  // Uniform in [lo, hi].
  int Between(int lo, int hi) { return lo + static_cast<int>(Below(static_cast<uint64_t>(hi - lo + 1))); }
  // Shifting by 11 leaves 53 bits, as many as a double holds exactly, and the factor 2^-53 scales
  // them into [0, 1). The result can be 0 but never 1.
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  // Takes exactly one draw, whatever p is. As Unit stays below 1, p = 0 never succeeds and p = 1
  // always does.
  bool Chance(double p) { return Unit() < p; }
  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    // The vector must not be empty: Below(0) would divide by zero. A value listed several times is
    // picked that much more often, which Source uses to weight its label counts.
    return v[Below(v.size())];
  }

 private:
  uint64_t s_;
};

using Pool = std::vector<std::string>;

// Gives the decimal strings "0" to n-1, so Numbers(12) ends with "11". Used for dimensions that
// are plain indices.
Pool Numbers(int n) {
  Pool p;
  for (int i = 0; i < n; i++) p.push_back(std::to_string(i));
  return p;
}

// A label dimension of a family: its name and the values it takes.
struct Dim {
  std::string name;
  Pool values;
};

// The table is built once, on the first call, and lives until exit, so label names can be kept as
// views into it. Values stand here unescaped; AppendEscaped treats them when they are written.
// Family picks values by position, so adding, removing or moving one changes the output.
const std::vector<Dim>& Dims() {
  static const std::vector<Dim> dims = {
      {"method", {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"}},
      {"code",
       {"200", "201", "202", "204", "301", "302", "304", "400", "401", "403", "404", "409", "422", "429",
        "500", "502", "503", "504"}},
      {"handler",
       {"/api/v1/orders", "/api/v1/orders/{id}", "/api/v1/users", "/api/v1/users/{id}/profile", "/healthz",
        "/metrics", "/api/v2/search", "/api/v2/cart/items", "/login", "/logout", "/static/*filepath",
        "/café/menü", "/api/v1/reports/{year}/{month}", "/query", "/admin/settings", "/wiki/Überblick"}},
      {"protocol", {"HTTP/1.1", "HTTP/2", "HTTP/3"}},
      {"scheme", {"http", "https"}},
      {"tenant", {"acme", "globex", "initech", "umbrella", "hooli", "vandelay", "soylent", "stark"}},
      {"rpc_service",
       {"orders.v1.OrderService", "users.v1.UserService", "inventory.v2.StockService",
        "billing.v1.InvoiceService", "search.v3.QueryService"}},
      {"rpc_method", {"Get", "List", "Create", "Update", "Delete", "Watch", "BatchGet"}},
      {"rpc_type", {"unary", "client_stream", "server_stream", "bidi_stream"}},
      {"code_name",
       {"OK", "Canceled", "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound", "AlreadyExists",
        "PermissionDenied", "ResourceExhausted", "Unavailable", "Internal"}},
      {"cpu", Numbers(32)},
      {"mode", {"user", "system", "idle", "iowait", "irq", "softirq", "steal", "nice"}},
      {"memory_kind",
       {"MemTotal", "MemFree", "MemAvailable", "Buffers", "Cached", "SwapTotal", "SwapFree", "Dirty", "Slab",
        "Active", "Inactive", "Mapped"}},
      {"device", {"sda", "sdb", "nvme0n1", "nvme1n1", "dm-0", "xvda", "vdb"}},
      {"fstype", {"ext4", "xfs", "tmpfs", "overlay", "btrfs"}},
      {"mountpoint", {"/", "/boot", "/var/lib/data", "/run", "/home", "/var/log", "/mnt/backup", "/srv/ftp"}},
      {"interface", {"eth0", "eth1", "lo", "bond0", "br0", "wlan0", "ens5", "veth1a2b3c"}},
      {"chip", {"platform_coretemp_0", "pci0000:00_0000:00:03_1", "acpi_thermal_zone0"}},
      {"sensor", {"temp1", "temp2", "temp3", "temp4", "temp5"}},
      {"db", {"orders", "users", "inventory", "analytics", "sessions"}},
      {"operation", {"select", "insert", "update", "delete", "begin", "commit", "rollback"}},
      {"table", {"order_items", "customers", "products", "invoices", "shipments", "audit_log", "größen"}},
      {"pool", {"primary", "replica", "analytics"}},
      {"conn_state", {"idle", "in_use", "waiting"}},
      {"error_class", {"timeout", "deadlock", "constraint_violation", "connection_reset", "syntax"}},
      {"cache", {"session", "product", "price_list", "feature_flags", "geo_ip"}},
      {"result", {"hit", "miss", "expired", "stale"}},
      {"reason", {"capacity", "ttl", "manual"}},
      {"topic",
       {"orders.created", "orders.paid", "users.signup", "inventory.adjusted", "audit.events", "clicks"}},
      {"partition", Numbers(12)},
      {"consumer_group", {"billing-workers", "analytics-loader", "search-indexer", "notifier"}},
      {"job_type", {"email_digest", "invoice_render", "thumbnail", "report_export", "data_sync", "cleanup"}},
      {"outcome", {"success", "failure", "retry"}},
      {"priority", {"low", "normal", "high", "critical"}},
      {"task", {"nightly_backup", "refresh_views", "rotate_keys", "compact_storage", "sync_ledger"}},
      {"level", {"debug", "info", "warn", "error", "fatal"}},
      {"logger", {"http", "db", "auth", "scheduler", "cache"}},
      {"feature", {"new_checkout", "dark_mode", "beta_search", "fast_payments", "recommendations_v2"}},
      {"upstream", {"payments-api", "inventory-api", "ledger-db", "search-cluster", "mail-relay"}},
      {"breaker_state", {"closed", "open", "half_open"}},
      {"limiter", {"per_ip", "per_user", "global"}},
      {"pool_name", {"io", "cpu", "blocking", "timers"}},
      {"area", {"heap", "nonheap", "direct", "mapped"}},
      {"lock_name", {"ledger_row", "index_build", "session_map", "log_append"}},
      {"currency", {"EUR", "USD", "GBP", "JPY", "CHF", "SEK", "PLN"}},
      {"bucket", {"assets-prod", "backups", "logs-archive", "user-uploads"}},
      {"storage_class", {"standard", "infrequent", "archive"}},
      {"resolver", {"10.0.0.2", "10.0.0.3", "192.168.1.1", "fd00::53"}},
      {"country", {"DE", "FR", "US", "JP", "BR", "PL", "CH", "IS", "GR", "TR"}},
      {"city",
       {"München", "São Paulo", "東京", "Москва", "Kraków", "Reykjavík", "Αθήνα", "Zürich", "Montréal",
        "Ålesund", "İstanbul"}},
      // Values that hold a double quote, a backslash, a newline or a tab: written escaped.
      {"user_agent",
       {"probe/1.2 (+\"synthetic\")", "batch-agent/0.9", "client \"alpha\"/3.1", "monitor\\bot/2.0",
        "mobile-app/5.4.1 (build 2211)"}},
      {"message",
       {"disk full\nretrying in 5s", "timeout after 30s\tupstream=ledger", "unexpected token \"}\" at 1:17",
        "ok", "quota exceeded for tenant \"acme\"\nsee runbook"}},
      {"path",
       {"C:\\ProgramData\\app\\config.yaml", "\\\\fileserver\\share\\reports", "/etc/app/conf.d/10-main.yaml",
        "/var/lib/app/état.db"}},
      {"cert_subject",
       {"CN=api.example.com", "CN=Bücherei Zentrum,O=Stadt", "CN=*.shop.example,O=\"Example, Inc.\"",
        "CN=ledger.internal"}},
      {"version", {"1.4.2", "1.5.0", "2.0.0-rc.1", "2.0.3"}},
      {"revision", {"3f9c2e1", "a41b7d0", "0e77c5f", "c2d19ab"}},
      {"branch", {"main", "release-2.0", "hotfix/ledger"}},
      {"toolchain", {"cc-12.2", "cc-13.1", "toolchain-2023.4"}},
  };
  return dims;
}

// A linear search is enough, since the constructor of Generator resolves each template's names
// once and keeps the indices. A misspelt dimension in Templates() stops the program there, before
// any line is written.
int DimIndex(std::string_view name) {
  const auto& dims = Dims();
  for (size_t i = 0; i < dims.size(); i++) {
    if (dims[i].name == name) return static_cast<int>(i);
  }
  Die("unknown dimension " + std::string(name));
}

// Labels every series of a source may carry besides service and host; disjoint from the dimensions.
const std::vector<Dim>& TargetLabels() {
  static const std::vector<Dim> t = {
      {"env", {"prod", "staging", "canary", "dev"}},
      {"region", {"eu-west-1", "us-east-2", "ap-northeast-1", "sa-east-1"}},
      {"zone", {"a", "b", "c"}},
      {"cluster", {"k8s-blue", "k8s-green", "edge-03", "batch-01"}},
      {"team", {"payments", "growth", "platform", "data"}},
      {"datacenter", {"Zürich-Nord", "São Paulo 2", "東京-1", "Frankfurt am Main", "Łódź-West"}},
  };
  return t;
}

// The kind sets the word on the # TYPE line and the way samples are written. Histograms and
// summaries spread over several lines per label combination, the others take one line each.
enum class Kind { kCounter, kGauge, kUntyped, kHistogram, kSummary };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kCounter:
      return "counter";
    case Kind::kGauge:
      return "gauge";
    case Kind::kUntyped:
      return "untyped";
    case Kind::kHistogram:
      return "histogram";
    case Kind::kSummary:
      return "summary";
  }
  // Reached only for a value outside the enumeration, since the switch covers every enumerator.
  return "untyped";
}

// What a family's values look like.
enum class Shape { kCount, kSeconds, kBytes, kRatio, kTemperature, kTimestamp, kInfo };

// The rows of Templates() fill these fields by position, so a field added or moved here means
// changing every row and the template in ConfigInfo.
struct Template {
  std::string name;  // without a scope prefix
  Kind kind;
  Shape shape;
  std::string help;
  // Names from Dims(), resolved by DimIndex. Their order is the order of the labels on the line.
  // With more names, Family leaves less room for target labels.
  std::vector<std::string> dims;
  // Must be at least 1, because Family draws a count below the smaller of this and the number of
  // possible combinations. A value above that number does no harm.
  int max_series;  // label combinations at most (per histogram or summary: sets of buckets/quantiles)
  bool scoped;     // exists once per scope ("api_", "admin_", ...) of a service
};

// A row's position links it to its entry in dim_index_, which the constructor of Generator fills
// in the same order. Dimension names must differ from each other, from the target labels and from
// service, host, le and quantile; the constructor checks this.
const std::vector<Template>& Templates() {
  // clang-format off
  static const std::vector<Template> t = {
      // Scoped: a service runs several servers and clients, each with its own families.
      {"http_requests_total", Kind::kCounter, Shape::kCount, "Total HTTP requests handled.", {"method", "code", "handler"}, 40, true},
      {"http_request_duration_seconds", Kind::kHistogram, Shape::kSeconds, "Latency of HTTP requests.", {"method", "handler"}, 4, true},
      {"http_response_size_bytes", Kind::kHistogram, Shape::kBytes, "Size of HTTP responses.", {"handler"}, 3, true},
      {"http_request_size_bytes", Kind::kSummary, Shape::kBytes, "Size of HTTP requests.", {"handler"}, 3, true},
      {"http_requests_in_flight", Kind::kGauge, Shape::kCount, "HTTP requests being served.", {"handler"}, 6, true},
      {"http_server_requests_detailed_total", Kind::kCounter, Shape::kCount, "Requests by method, code, handler, protocol, scheme and tenant.", {"method", "code", "handler", "protocol", "scheme", "tenant"}, 30, true},
      {"rpc_server_handled_total", Kind::kCounter, Shape::kCount, "RPCs completed on the server.", {"rpc_service", "rpc_method", "rpc_type", "code_name"}, 30, true},
      {"rpc_server_handling_seconds", Kind::kHistogram, Shape::kSeconds, "RPC handling latency.", {"rpc_service", "rpc_method"}, 3, true},
      {"rpc_client_started_total", Kind::kCounter, Shape::kCount, "RPCs started by the client.", {"rpc_service", "rpc_method"}, 12, true},
      {"db_client_queries_total", Kind::kCounter, Shape::kCount, "Database queries issued.", {"db", "operation", "table"}, 25, true},
      {"db_client_query_duration_seconds", Kind::kHistogram, Shape::kSeconds, "Database query latency.", {"db", "operation"}, 3, true},
      {"db_client_connections", Kind::kGauge, Shape::kCount, "Connections of the pool by state.", {"pool", "conn_state"}, 9, true},
      {"db_client_errors_total", Kind::kCounter, Shape::kCount, "Failed database calls.", {"db", "error_class"}, 10, true},
      {"cache_requests_total", Kind::kCounter, Shape::kCount, "Cache lookups by result.", {"cache", "result"}, 20, true},
      {"cache_items", Kind::kGauge, Shape::kCount, "Items held in the cache.", {"cache"}, 5, true},
      {"cache_evictions_total", Kind::kCounter, Shape::kCount, "Evicted cache items.", {"cache", "reason"}, 15, true},
      {"cache_latency_seconds", Kind::kSummary, Shape::kSeconds, "Cache operation latency.", {"cache", "operation"}, 3, true},
      {"queue_messages_published_total", Kind::kCounter, Shape::kCount, "Messages published.", {"topic"}, 6, true},
      {"queue_messages_consumed_total", Kind::kCounter, Shape::kCount, "Messages consumed.", {"topic", "partition", "consumer_group"}, 30, true},
      {"queue_consumer_lag", Kind::kGauge, Shape::kCount, "Messages not yet consumed.", {"topic", "partition", "consumer_group"}, 30, true},
      {"queue_publish_latency_seconds", Kind::kHistogram, Shape::kSeconds, "Publish latency.", {"topic"}, 3, true},
      {"jobs_processed_total", Kind::kCounter, Shape::kCount, "Background jobs processed.", {"job_type", "outcome"}, 18, true},
      {"jobs_duration_seconds", Kind::kSummary, Shape::kSeconds, "Background job duration.", {"job_type"}, 4, true},
      {"jobs_queued", Kind::kGauge, Shape::kCount, "Background jobs waiting.", {"job_type", "priority"}, 12, true},
      {"ratelimit_rejections_total", Kind::kCounter, Shape::kCount, "Requests refused by a limiter.", {"handler", "limiter"}, 10, true},
      {"circuit_breaker_state", Kind::kGauge, Shape::kInfo, "1 for the breaker's current state.", {"upstream", "breaker_state"}, 15, true},
      {"lock_wait_seconds", Kind::kHistogram, Shape::kSeconds, "Time spent waiting for locks.", {"lock_name"}, 2, true},
      {"thread_pool_active_threads", Kind::kGauge, Shape::kCount, "Busy threads of the pool.", {"pool_name"}, 4, true},
      {"requests_by_agent_total", Kind::kCounter, Shape::kCount, "Requests by client user agent.", {"user_agent"}, 5, true},
      {"geo_requests_total", Kind::kCounter, Shape::kCount, "Requests by client location.", {"country", "city"}, 15, true},
      {"upstream_ratio", Kind::kGauge, Shape::kRatio, "Share of traffic sent to each upstream.", {"upstream"}, 5, true},
      {"last_success_timestamp_seconds", Kind::kGauge, Shape::kTimestamp, "When the task last succeeded.", {"task"}, 5, true},
      // Unscoped: once per source.
      {"process_cpu_seconds_total", Kind::kCounter, Shape::kSeconds, "Total user and system CPU time.", {}, 1, false},
      {"process_open_fds", Kind::kGauge, Shape::kCount, "Open file descriptors.", {}, 1, false},
      {"process_max_fds", Kind::kGauge, Shape::kCount, "Maximum open file descriptors.", {}, 1, false},
      {"process_resident_memory_bytes", Kind::kGauge, Shape::kBytes, "Resident memory size.", {}, 1, false},
      {"process_virtual_memory_bytes", Kind::kGauge, Shape::kBytes, "Virtual memory size.", {}, 1, false},
      {"process_start_time_seconds", Kind::kGauge, Shape::kTimestamp, "Start time since the epoch.", {}, 1, false},
      {"runtime_gc_pause_seconds", Kind::kSummary, Shape::kSeconds, "Pauses of the garbage collector.", {}, 1, false},
      {"runtime_threads", Kind::kGauge, Shape::kCount, "Operating-system threads.", {}, 1, false},
      {"runtime_heap_alloc_bytes", Kind::kGauge, Shape::kBytes, "Bytes allocated and in use.", {}, 1, false},
      {"runtime_heap_objects", Kind::kGauge, Shape::kCount, "Objects allocated and in use.", {}, 1, false},
      {"runtime_tasks", Kind::kGauge, Shape::kCount, "Tasks that currently exist.", {}, 1, false},
      {"runtime_alloc_bytes_total", Kind::kCounter, Shape::kBytes, "Bytes allocated, freed ones included.", {}, 1, false},
      {"runtime_memory_pool_bytes", Kind::kGauge, Shape::kBytes, "Memory of each pool and area.", {"pool_name", "area"}, 16, false},
      {"node_cpu_seconds_total", Kind::kCounter, Shape::kSeconds, "Seconds the CPUs spent in each mode.", {"cpu", "mode"}, 64, false},
      {"node_memory_bytes", Kind::kGauge, Shape::kBytes, "Memory information field.", {"memory_kind"}, 12, false},
      {"node_filesystem_avail_bytes", Kind::kGauge, Shape::kBytes, "Filesystem space available.", {"device", "fstype", "mountpoint"}, 8, false},
      {"node_filesystem_size_bytes", Kind::kGauge, Shape::kBytes, "Filesystem size.", {"device", "fstype", "mountpoint"}, 8, false},
      {"node_disk_read_bytes_total", Kind::kCounter, Shape::kBytes, "Bytes read from disk.", {"device"}, 4, false},
      {"node_disk_written_bytes_total", Kind::kCounter, Shape::kBytes, "Bytes written to disk.", {"device"}, 4, false},
      {"node_disk_io_time_seconds_total", Kind::kCounter, Shape::kSeconds, "Time spent doing I/O.", {"device"}, 4, false},
      {"node_network_receive_bytes_total", Kind::kCounter, Shape::kBytes, "Bytes received.", {"interface"}, 5, false},
      {"node_network_transmit_bytes_total", Kind::kCounter, Shape::kBytes, "Bytes transmitted.", {"interface"}, 5, false},
      {"node_network_receive_errs_total", Kind::kCounter, Shape::kCount, "Receive errors.", {"interface"}, 5, false},
      {"node_load1", Kind::kGauge, Shape::kRatio, "1m load average.", {}, 1, false},
      {"node_load5", Kind::kGauge, Shape::kRatio, "5m load average.", {}, 1, false},
      {"node_load15", Kind::kGauge, Shape::kRatio, "15m load average.", {}, 1, false},
      {"node_hwmon_temp_celsius", Kind::kGauge, Shape::kTemperature, "Hardware monitor temperature.", {"chip", "sensor"}, 8, false},
      {"node_boot_time_seconds", Kind::kGauge, Shape::kTimestamp, "Boot time since the epoch.", {}, 1, false},
      {"storage_object_bytes", Kind::kGauge, Shape::kBytes, "Bytes stored per bucket and class.", {"bucket", "storage_class"}, 12, false},
      {"dns_lookup_duration_seconds", Kind::kHistogram, Shape::kSeconds, "DNS lookup latency.", {"resolver"}, 2, false},
      {"payment_amount_units", Kind::kSummary, Shape::kCount, "Payment amounts in minor units.", {"currency"}, 4, false},
      {"log_messages_total", Kind::kCounter, Shape::kCount, "Log messages written.", {"level", "logger"}, 15, false},
      {"last_error_info", Kind::kGauge, Shape::kInfo, "The most recent error message.", {"message"}, 2, false},
      {"watched_files", Kind::kGauge, Shape::kCount, "Files watched for changes.", {"path"}, 3, false},
      {"tls_certificate_expiry_timestamp_seconds", Kind::kGauge, Shape::kTimestamp, "Expiry of the served certificates.", {"cert_subject"}, 3, false},
      {"feature_flag_enabled", Kind::kGauge, Shape::kInfo, "1 when the feature flag is on.", {"feature"}, 5, false},
      {"build_info", Kind::kGauge, Shape::kInfo, "Build information; the value is always 1.", {"version", "revision", "branch", "toolchain"}, 1, false},
      {"scrape_samples_untyped", Kind::kUntyped, Shape::kCount, "Samples exposed in the last scrape.", {}, 1, false},

  };
  // clang-format on
  return t;
}

// Each scoped template can appear once per entry, under a name such as "admin_cache_items".
// Together they give 32 * 8 = 256 candidates, enough to fill a source up to its largest family
// count of 150.
const std::vector<std::string> kScopes = {"api",  "admin", "internal", "public",
                                          "edge", "batch", "stream",   "legacy"};
const std::vector<std::string> kServices = {
    "api-gateway", "checkout", "payments", "inventory", "search",    "auth",    "billing",
    "recommender", "notifier", "ledger",   "cart",      "shipping",  "catalog", "profile",
    "transcoder",  "fraud",    "pricing",  "reporting", "scheduler", "mailer"};
const std::vector<std::string> kDatacenters = {"fra1", "ams2", "iad3", "nrt1", "gru1", "waw1"};

// Bounds are kept as text because they are written unchanged as the le value. They must rise from
// left to right, since Histogram only lets its running count grow along the list.
const std::vector<std::string> kSecondsBuckets = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
                                                  "0.5",   "1",    "2.5",   "5",    "10"};
const std::vector<std::string> kBytesBuckets = {"100", "1000", "10000", "100000", "1e+06", "1e+07"};
const std::vector<std::string> kCountBuckets = {"1", "2", "4", "8", "16", "32", "64", "128"};
// Must be in rising order: Summary makes the value larger from one quantile to the next.
const std::vector<std::string> kQuantiles = {"0.5", "0.9", "0.99"};
const std::vector<std::string> kWideQuantiles = {"0.25", "0.5", "0.75", "0.9", "0.99", "0.999"};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The longest label set written: __name__ is the twelfth.
constexpr size_t kMaxWrittenLabels = 11;

// The name is only a view, so it must refer to a literal or to one of the static tables, which
// outlive every pair. The value is an owned copy, because le, quantile, host and flags are built
// at run time.
struct LabelPair {
  std::string_view name;
  std::string value;
};

// Buffered output to a temporary file, moved into place when complete.
class Output {
 public:
  // path_ is declared before tmp_, so it is already set when tmp_ is built from it; swapping the
  // two declarations would break this. The temporary file lies in the same directory, which keeps
  // the later rename within one file system.
  explicit Output(std::string path) : path_(std::move(path)), tmp_(path_ + ".tmp") {
    f_ = std::fopen(tmp_.c_str(), "wb");
    if (f_ == nullptr) Die("cannot create " + tmp_ + ": " + std::strerror(errno));
    // A flush happens after a line is complete, so the buffer can pass kFlush by one line and the
    // headers before it. The extra 64 KiB leave space for that without a new allocation.
    buf_.reserve(kFlush + 65536);
  }
  // Callers append straight to the buffer, which saves a copy per piece. Nothing reaches the file
  // until MaybeFlush or Finish runs.
  std::string& buf() { return buf_; }
  void MaybeFlush() {
    if (buf_.size() >= kFlush) Flush();
  }
  // Must be called once, after the last line: there is no destructor that would write the rest or
  // move the file. Every step is checked before the rename, so the final path never receives a
  // file whose writing failed.
  void Finish() {
    Flush();
    // The C library buffers too, so a full disk may show only when the file is closed. That is why
    // the result of fclose counts as a write error.
    if (std::fclose(f_) != 0) Die("cannot write " + tmp_ + ": " + std::strerror(errno));
    f_ = nullptr;
    if (std::rename(tmp_.c_str(), path_.c_str()) != 0)
      Die("cannot rename " + tmp_ + ": " + std::strerror(errno));
  }
  // Bytes already handed to fwrite plus those still waiting, so the total is the same before and
  // after a flush.
  uint64_t written() const { return written_ + buf_.size(); }

 private:
  static constexpr size_t kFlush = 4 << 20;
  void Flush() {
    if (!buf_.empty() && std::fwrite(buf_.data(), 1, buf_.size(), f_) != buf_.size()) {
      Die("cannot write " + tmp_ + ": " + std::strerror(errno));
    }
    written_ += buf_.size();
    // clear keeps the capacity, so the buffer reserved in the constructor is used again for the
    // next block.
    buf_.clear();
  }
  std::string path_, tmp_;
  std::FILE* f_ = nullptr;
  std::string buf_;
  uint64_t written_ = 0;
};

void AppendEscaped(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.push_back(c);
    }
  }
}

// to_chars without a format writes the shortest text that reads back as the same double, and it
// ignores the locale. That needs at most 24 characters, so 32 are enough. It sets no terminating
// null, hence the append up to r.ptr. Line handles NaN and infinities before calling this.
void AppendDouble(std::string& out, double v) {
  char tmp[32];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  out.append(tmp, r.ptr);
}

void AppendInt(std::string& out, int64_t v) {
  // The longest int64_t, the smallest negative one, takes 20 characters with its sign.
  char tmp[24];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  out.append(tmp, r.ptr);
}

// Holds the state of one source at a time: service_, host_, targets_, targets_first_ and the
// reservoir are set in Source and read by the methods below it. The random sequence, dim_index_
// and the counters run on across sources. The Output belongs to the caller and must outlive this
// object.
class Generator {
 public:
  Generator(uint64_t seed, Output* out) : rng_(seed), out_(out) {
    for (const Template& t : Templates()) {
      std::vector<int> dims;
      // The names LineStart may meet besides the dimensions. le and quantile are reserved for
      // every template, whether or not it is a histogram or summary.
      std::vector<std::string> names = {"service", "host", "le", "quantile"};
      for (const Dim& d : TargetLabels()) names.push_back(d.name);
      for (const std::string& d : t.dims) {
        dims.push_back(DimIndex(d));
        names.push_back(d);
      }
      std::sort(names.begin(), names.end());
      // Sorting puts equal names side by side, so one pass finds a repeat. Without this check a
      // new dimension called "zone", say, would give sets that name zone twice.
      if (std::adjacent_find(names.begin(), names.end()) != names.end())
        Die("label names repeat in " + t.name);
      dim_index_.push_back(std::move(dims));
    }
  }

  // Writes whole sources until at least target distinct label sets are out.
  void Run(uint64_t target) {
    // The target is tested only between sources, so the last source is finished and the total
    // usually ends somewhat above the target. Each source adds at least one set, so the loop ends.
    for (int source = 0; distinct_ < target; source++) Source(source);
  }
  uint64_t distinct() const { return distinct_; }
  uint64_t lines() const { return lines_; }

 private:
  struct Written {
    std::string name;
    std::vector<LabelPair> labels;
  };

  void Source(int source) {
    // The services are used in turn: with 20 of them, source 20 is "api-gateway" again, now with
    // another host name.
    const std::string& service = kServices[static_cast<size_t>(source) % kServices.size()];
    service_ = service;
    // Source 0 gets "api-ga-00000." followed by a datacenter and ".internal". The source number
    // makes every host unique, and this keeps sets of different sources apart even when service,
    // family and values agree.
    host_ = service.substr(0, std::min<size_t>(service.size(), 6));
    host_ += "-";
    char num[16];
    std::snprintf(num, sizeof num, "%05d", source);
    host_ += num;
    host_ += ".";
    host_ += rng_.Pick(kDatacenters);
    host_ += ".internal";
    targets_.clear();
    // Most sources carry few target labels, some carry many.
    static const std::vector<int> kTargetCounts = {0, 0, 0, 1, 1, 1, 2, 2, 3, 4, 5, 6};
    const int ntargets = rng_.Pick(kTargetCounts);
    for (int i = 0; i < ntargets; i++) {
      const Dim& d = TargetLabels()[static_cast<size_t>(i)];
      targets_.push_back(LabelPair{d.name, rng_.Pick(d.values)});
    }
    // Fixed for the whole source, so all its ordinary lines share one label order. Family reads it
    // when it puts a set together.
    targets_first_ = rng_.Chance(0.3);
    // Late samples must repeat sets of this same source, so the sample and its count start afresh
    // here.
    reservoir_.clear();
    seen_ = 0;
    // The test for source 0 comes first, so the file never begins with a blank line and no draw is
    // spent on it.
    if (source > 0 && rng_.Chance(0.2)) out_->buf().append("\n");

    // The families: every unscoped one that fits, then scoped ones, 50 to 150 in all.
    const int want = rng_.Between(50, 150);
    std::vector<std::pair<size_t, int>> families;  // template, scope (-1: none)
    const auto& ts = Templates();
    for (size_t i = 0; i < ts.size(); i++) {
      if (!ts[i].scoped && rng_.Chance(0.6)) families.push_back({i, -1});
    }
    std::vector<std::pair<size_t, int>> scoped;
    for (size_t i = 0; i < ts.size(); i++) {
      if (!ts[i].scoped) continue;
      for (size_t s = 0; s < kScopes.size(); s++) scoped.push_back({i, static_cast<int>(s)});
    }
    // Draws without replacement: the chosen pair is overwritten by the last one and the list gets
    // shorter by one. No pair of template and scope comes up twice, so a source never has two
    // families of the same name.
    while (static_cast<int>(families.size()) < want && !scoped.empty()) {
      const size_t k = rng_.Below(scoped.size());
      families.push_back(scoped[k]);
      scoped[k] = scoped.back();
      scoped.pop_back();
    }
    // There are fewer than 50 unscoped templates now, so nothing is cut. The line keeps the upper
    // limit should the table grow beyond that.
    if (static_cast<int>(families.size()) > want) families.resize(static_cast<size_t>(want));
    for (const auto& [t, scope] : families) Family(ts[t], dim_index_[t], scope);
    // The first two sources always get the long set, without a draw, so even the smallest output
    // contains some. Later ones get it in about 1 of 40 cases.
    if (source < 2 || rng_.Chance(0.025)) ConfigInfo();

    // A few late samples: sets written once more, with their labels in another order.
    if (rng_.Chance(0.3)) {
      const int n = rng_.Between(1, 8);
      for (int i = 0; i < n && !reservoir_.empty(); i++) {
        // A copy, so that reversing the labels leaves the stored set as it is. The same set may be
        // picked again.
        Written w = reservoir_[rng_.Below(reservoir_.size())];
        std::reverse(w.labels.begin(), w.labels.end());
        // remember is false because the set was already counted: counting it again would inflate
        // distinct_, which decides when Run stops. The new sample always has a timestamp.
        Line(w.name, w.labels, Value(Shape::kCount), /*remember=*/false, /*timestamp=*/true);
      }
    }
  }

  void Header(const std::string& name, const Template& t) {
    std::string& b = out_->buf();
    b.append("# HELP ").append(name).append(" ").append(t.help);
    if (rng_.Chance(0.05)) b.append(" Zählt auch Wiederholungen \\ retries; see\\nthe runbook.");
    b.append("\n# TYPE ").append(name).append(" ").append(KindName(t.kind)).append("\n");
  }

  // dims must be the entry of dim_index_ for t; scope is an index into kScopes, or -1 for no
  // prefix. Each chosen combination yields one line, or one whole group of lines for a histogram
  // or summary.
  void Family(const Template& t, const std::vector<int>& dims, int scope) {
    std::string name = scope < 0 ? t.name : kScopes[static_cast<size_t>(scope)] + "_" + t.name;
    Header(name, t);
    // Distinct label combinations, chosen from the product of the dimensions' values.
    uint64_t product = 1;
    for (int d : dims) product *= Dims()[static_cast<size_t>(d)].values.size();
    // Lies between 1 and the smaller of product and max_series. As it never exceeds product, the
    // loop below can always find enough distinct numbers.
    const uint64_t n = 1 + rng_.Below(std::min<uint64_t>(product, static_cast<uint64_t>(t.max_series)));
    std::vector<uint64_t> combos;
    while (combos.size() < n) {
      const uint64_t c = rng_.Below(product);
      // Duplicates are dropped and drawn again, which keeps the sets of a family distinct. The
      // linear search suffices because max_series is small.
      if (std::find(combos.begin(), combos.end(), c) == combos.end()) combos.push_back(c);
    }
    const bool extra = t.kind == Kind::kHistogram || t.kind == Kind::kSummary;
    // What service, host, the dimensions and a possible le or quantile leave for target labels.
    // Six dimensions give 11 - 2 - 6 = 3, so at most three target labels follow. The subtraction
    // is unsigned: a template with more than nine dimensions, or eight for a histogram or summary,
    // would wrap to a huge number.
    const size_t room = kMaxWrittenLabels - 2 - dims.size() - (extra ? 1 : 0);
    // c is a copy because decoding uses it up.
    for (uint64_t c : combos) {
      std::vector<LabelPair> ls;
      if (!targets_first_) {
        ls.push_back({"service", service_});
        ls.push_back({"host", host_});
      }
      for (int d : dims) {
        const Dim& dim = Dims()[static_cast<size_t>(d)];
        // Reads c as a number whose digits have a different base per dimension. For method (7
        // values) and handler (16), c = 30 gives 30 % 7 = 2, "PUT", then 30 / 7 = 4, "/healthz".
        // Different numbers thus always give different values.
        ls.push_back({dim.name, dim.values[c % dim.values.size()]});
        c /= dim.values.size();
      }
      // The place where le or quantile will be inserted: behind the dimensions and before the
      // target labels. The order is service, host, dimensions, targets, or with targets_first_
      // dimensions, targets, host, service.
      const size_t base = ls.size();
      for (size_t i = 0; i < targets_.size() && i < room; i++) ls.push_back(targets_[i]);
      if (targets_first_) {
        ls.push_back({"host", host_});
        ls.push_back({"service", service_});
      }
      switch (t.kind) {
        case Kind::kHistogram:
          Histogram(name, t, ls, base);
          break;
        case Kind::kSummary:
          Summary(name, t, ls, base);
          break;
        default:
          Line(name, ls, t.kind == Kind::kCounter ? Total(t.shape) : Value(t.shape), true, rng_.Chance(0.03));
      }
    }
  }

  // Writes one line per bound, then +Inf, _sum and _count: 11 + 3 = 14 distinct sets for a
  // histogram in seconds. ls is taken by value since the le label is put in and removed again; at
  // is its position.
  void Histogram(const std::string& name, const Template& t, std::vector<LabelPair> ls, size_t at) {
    const std::vector<std::string>& bounds = t.shape == Shape::kSeconds
                                                 ? kSecondsBuckets
                                                 : (t.shape == Shape::kBytes ? kBytesBuckets : kCountBuckets);
    // Decided once, so either all lines of the histogram carry a timestamp or none does. LineEnd
    // draws the time itself for each line.
    const bool ts = rng_.Chance(0.03);
    const int64_t total = static_cast<int64_t>(rng_.Below(5000000));
    int64_t cum = 0;
    ls.insert(ls.begin() + static_cast<std::ptrdiff_t>(at), LabelPair{"le", ""});
    const std::string bucket = name + "_bucket";
    for (const std::string& le : bounds) {
      // Adds at most half of what is left, so the counts never fall and never pass total. With
      // total = 100 the first bucket gets 0 to 50; after 50 the next adds 0 to 25. The + 1 keeps
      // the argument of Below above zero when nothing is left.
      cum += static_cast<int64_t>(rng_.Below(static_cast<uint64_t>(total - cum) / 2 + 1));
      ls[at].value = le;
      Number(bucket, ls, cum, ts);
    }
    ls[at].value = "+Inf";
    // The +Inf bucket holds all observations, so it must equal the _count written below; both use
    // total.
    Number(bucket, ls, total, ts);
    // _sum and _count carry the set without le, so the label goes before they are written.
    ls.erase(ls.begin() + static_cast<std::ptrdiff_t>(at));
    Line(name + "_sum", ls, Value(t.shape) * static_cast<double>(total), true, ts);
    Number(name + "_count", ls, total, ts);
  }

  void Summary(const std::string& name, const Template& t, std::vector<LabelPair> ls, size_t at) {
    // Chosen per label combination, so sets of one family may have three quantiles or six.
    const std::vector<std::string>& qs = rng_.Chance(0.2) ? kWideQuantiles : kQuantiles;
    const bool ts = rng_.Chance(0.03);
    const bool empty = rng_.Chance(0.05);  // no observations yet: every quantile is NaN
    const int64_t count = empty ? 0 : static_cast<int64_t>(rng_.Below(1000000));
    ls.insert(ls.begin() + static_cast<std::ptrdiff_t>(at), LabelPair{"quantile", ""});
    double q = Value(t.shape);
    for (const std::string& quantile : qs) {
      ls[at].value = quantile;
      Line(name, ls, empty ? kNaN : q, true, ts);
      // The factor lies in [1, 2), so a higher quantile never gets a smaller value.
      q *= 1.0 + rng_.Unit();
    }
    ls.erase(ls.begin() + static_cast<std::ptrdiff_t>(at));
    // Here q has been scaled once more after the last quantile. A summary without observations has
    // NaN quantiles but a plain 0 for both sum and count.
    Line(name + "_sum", ls, empty ? 0.0 : q * static_cast<double>(count) / 3, true, ts);
    Number(name + "_count", ls, count, ts);
  }

  // A set longer than 1024 bytes: a process's whole command line as one label value.
  void ConfigInfo() {
    static const Template t{
        "config_info", Kind::kGauge, Shape::kInfo, "The flags the process runs with.", {}, 1, false};
    Header(t.name, t);
    static const std::vector<std::string> flags = {"--storage.path=/var/lib/app/data",
                                                   "--log.level=info",
                                                   "--log.format=json",
                                                   "--web.listen-address=:8080",
                                                   "--web.read-timeout=30s",
                                                   "--query.max-concurrency=20",
                                                   "--query.timeout=2m",
                                                   "--retention.time=15d",
                                                   "--cache.size=512MiB",
                                                   "--tls.cert=/etc/tls/server.crt",
                                                   "--tls.key=/etc/tls/key",
                                                   "--feature=new_checkout,dark_mode",
                                                   "--upstream=https://ledger.internal",
                                                   "--greeting=Grüße aus Köln",
                                                   "--motd=\"maintenance at 02:00\""};
    std::string v = "/usr/local/bin/" + service_;
    while (v.size() < 1100 + rng_.Below(800)) v += " " + rng_.Pick(flags);
    std::vector<LabelPair> ls = {{"service", service_}, {"host", host_}, {"flags", std::move(v)}};
    Line(t.name, ls, 1, true, false);
  }

  // The number of draws depends on the shape and on the outcome: kInfo takes none, kTemperature up
  // to four. Changing a case therefore shifts everything written later.
  double Value(Shape s) {
    switch (s) {
      case Shape::kCount:
        // Half the values stay below 1000 and half range up to 10^8, which mixes short and long
        // numbers.
        return static_cast<double>(rng_.Below(rng_.Chance(0.5) ? 1000 : 100000000));
      case Shape::kSeconds:
        // Half lie below 2 seconds, half below a tenth of a millisecond; the latter are short in
        // exponent form, such as 5e-05.
        return rng_.Chance(0.5) ? rng_.Unit() * 2 : rng_.Unit() * 1e-4;
      case Shape::kBytes:
        // Below 2^36, so the whole number fits a double exactly.
        return static_cast<double>(rng_.Below(uint64_t{1} << 36));
      case Shape::kRatio:
        if (rng_.Chance(0.01)) return kNaN;
        return rng_.Unit();
      case Shape::kTemperature:
        if (rng_.Chance(0.05)) return kNaN;
        if (rng_.Chance(0.02)) return rng_.Chance(0.5) ? kInf : -kInf;
        // From 20 up to, but not including, 90.
        return 20 + rng_.Unit() * 70;
      case Shape::kTimestamp:
        return 1.6e9 + static_cast<double>(rng_.Below(200000000));
      case Shape::kInfo:
        return 1;
    }
    return 0;
  }

  // A counter's value: what has accumulated since the process started.
  double Total(Shape s) {
    // Rounds to hundredths in the range 0 to 1000000: a draw of 0.123456789 becomes 12345679 / 100
    // = 123456.79. Counters of the other shapes in use, kCount and kBytes, take whole numbers from
    // Value.
    if (s == Shape::kSeconds) return std::round(rng_.Unit() * 1e8) / 100;
    return Value(s);
  }

  // Writes counts with all their digits, where Line would shorten them: 3000000 stays "3000000"
  // here but would be "3e+06" there. The set is always remembered, so this must not be used for
  // repeated samples.
  void Number(const std::string& name, const std::vector<LabelPair>& ls, int64_t v, bool ts) {
    LineStart(name, ls, true);
    AppendInt(out_->buf(), v);
    LineEnd(ts);
  }

  void Line(const std::string& name, const std::vector<LabelPair>& ls, double v, bool remember, bool ts) {
    LineStart(name, ls, remember);
    std::string& b = out_->buf();
    // to_chars would spell these values in its own way ("nan", "inf"), so they are written here as
    // the exposition format has them. NaN needs isnan because it equals nothing, itself included.
    if (std::isnan(v)) {
      b.append("NaN");
    } else if (v == kInf) {
      b.append("+Inf");
    } else if (v == -kInf) {
      b.append("-Inf");
    } else {
      AppendDouble(b, v);
    }
    LineEnd(ts);
  }

  // Writes everything up to the value and does the counting; the caller then appends the value and
  // must call LineEnd. A remembered set is counted as distinct without any comparison, so the
  // caller has to pass a set not written before.
  void LineStart(const std::string& name, const std::vector<LabelPair>& ls, bool remember) {
    std::string& b = out_->buf();
    b.append(name).push_back('{');
    for (size_t i = 0; i < ls.size(); i++) {
      if (i > 0) b.push_back(',');
      b.append(ls[i].name).append("=\"");
      AppendEscaped(b, ls[i].value);
      b.push_back('"');
    }
    b.append("} ");
    // Counts sample lines only: headers and the blank lines between sources are left out, repeated
    // samples are included.
    lines_++;
    if (!remember) return;
    distinct_++;
    // Keep a uniform sample of the source's sets for the late samples.
    seen_++;
    if (reservoir_.size() < 16) {
      // The first 16 sets are taken without a draw. The pair names remain valid in the copy
      // because they refer to static storage.
      reservoir_.push_back(Written{name, ls});
    } else if (const uint64_t k = rng_.Below(seen_); k < reservoir_.size()) {
      reservoir_[k] = Written{name, ls};
    }
  }

  void LineEnd(bool ts) {
    std::string& b = out_->buf();
    if (ts) {
      b.push_back(' ');
      // A time in milliseconds within one day of a fixed start; 86400000 is the length of a day.
      // The clock is never read, so the output doesn't depend on when the program runs.
      AppendInt(b, 1712000000000 + static_cast<int64_t>(rng_.Below(86400000)));
    }
    b.push_back('\n');
    // The only place that triggers a flush while sets are being generated, always after a complete
    // line.
    out_->MaybeFlush();
  }

  Rng rng_;
  Output* out_;
  // For each entry of Templates(), by the same index, the positions of its dimensions in Dims().
  std::vector<std::vector<int>> dim_index_;
  std::string service_, host_;
  std::vector<LabelPair> targets_;
  bool targets_first_ = false;
  std::vector<Written> reservoir_;
  uint64_t seen_ = 0;
  uint64_t distinct_ = 0;
  uint64_t lines_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Die("usage: gen_series <20k|1m|all> <path>");
  const std::string_view kind = argv[1];
  // Counted in distinct label sets, not lines or bytes. Each kind has its own seed, so a smaller
  // file is not simply the beginning of a larger one.
  uint64_t target;
  uint64_t seed;
  if (kind == "20k") {
    target = 20500;
    seed = 20001;
  } else if (kind == "1m") {
    target = 110000;
    seed = 100001;
  } else if (kind == "all") {
    target = 2050000;
    seed = 2000001;
  } else {
    Die("unknown kind " + std::string(kind));
  }
  // The temporary file is created before the tables are checked by the Generator on the next line.
  // out is declared first and so outlives g, which keeps a pointer to it.
  Output out(argv[2]);
  Generator g(seed, &out);
  g.Run(target);
  const uint64_t bytes = out.written();
  // Without this call the tail of the data would stay in the buffer and the result under its
  // temporary name. The summary is printed only once the file is in place.
  out.Finish();
  std::printf("gen_series: %s: %llu distinct sets, %llu lines, %llu bytes\n", argv[2],
              static_cast<unsigned long long>(g.distinct()), static_cast<unsigned long long>(g.lines()),
              static_cast<unsigned long long>(bytes));
  return 0;
}
