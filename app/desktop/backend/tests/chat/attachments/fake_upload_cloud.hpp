/*
 * An in-memory upload server whose constructor registers handlers that turn requests into changes
 * to a map of uploads. The usual course is initiate, then parts, then finish, which compares the
 * hash of the joined parts with the one sent. Where a test has queued an answer, the handler
 * returns it and leaves the stored upload as it was. Handlers run on server threads while the test
 * calls in from its own, so one mutex guards the uploads, the queues and the id counter.
 */
#pragma once
// The cloud's multipart upload on the fake cloud: initiate, status, parts,
// finish and abort with a chosen part size and stored parts, answers
// scripted per part, and what the server holds for each upload.

#include <openssl/evp.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamsu/testing/fake_cloud.hpp"

namespace tamsu::desktop::chat::test {

// SHA-256 gives 32 bytes and so 64 lower-case digits. Each byte is written high half first: 0xAF
// gives 10 and 15, hence "af".
inline std::string sha256_hex_of(const std::string& bytes) {
  // Room for the largest digest OpenSSL offers; `length` then says how much of it was filled.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 15]);
  }
  return hex;
}

class FakeUploadCloud {
 public:
  using CloudResponse = tamsu::testing::CloudResponse;
  using CloudRequest = tamsu::testing::CloudRequest;

  // An abort only sets its flag and leaves the entry in the map, so a test can still inspect an
  // upload that status requests no longer find.
  struct Upload {
    std::string status = "uploading";
    std::uint64_t total = 0;
    // Copied from the server's part size at initiate, so a later set_chunk_size does not change an
    // upload already started.
    std::uint64_t chunk = 0;
    // Ordered by part number, so joining the values restores the file whatever order the parts
    // arrived in.
    std::map<std::uint32_t, std::string> parts;  // the bytes, or only their size when bodies are not kept
    std::optional<std::string> content_type;
    std::optional<std::string> sha256;
    bool aborted = false;
  };

  static constexpr const char* kToken = "token-1";

  // The initiate path also begins with the prefix that finish is registered under for POST, which
  // is why it has an exact route of its own.
  explicit FakeUploadCloud(std::uint64_t chunk_size = 4, bool keep_bytes = true)
      : chunk_size_(chunk_size), keep_bytes_(keep_bytes) {
    cloud.route("POST", "/v1/cloud/attachments/multipart/initiate",
                [this](const CloudRequest& r, nlohmann::json&) { return initiate(r); });
    cloud.route_prefix("GET", "/v1/cloud/attachments/",
                       [this](const CloudRequest& r, nlohmann::json&) { return status(r); });
    cloud.route_prefix("PUT", "/v1/cloud/attachments/",
                       [this](const CloudRequest& r, nlohmann::json&) { return part(r); });
    cloud.route_prefix("POST", "/v1/cloud/attachments/",
                       [this](const CloudRequest& r, nlohmann::json&) { return finish(r); });
    cloud.route_prefix("DELETE", "/v1/cloud/attachments/",
                       [this](const CloudRequest& r, nlohmann::json&) { return abort(r); });
  }

  void set_chunk_size(std::uint64_t size) {
    std::lock_guard lock(mutex_);
    chunk_size_ = size;
  }
  // Answers for the next requests of part `n` (of any upload), before it is taken.
  void script_part(std::uint32_t n, std::vector<CloudResponse> answers) {
    std::lock_guard lock(mutex_);
    // Appends to what is already queued, and the answers are used oldest first.
    for (auto& a : answers) scripts_[n].push_back(std::move(a));
  }
  // The answer of the next status, initiate or finish request instead of the real one.
  void script(const std::string& method_and_kind, CloudResponse answer) {
    // The keys looked up are "initiate", "status" and "finish"; an answer queued under another key
    // is not used.
    std::lock_guard lock(mutex_);
    overrides_[method_and_kind].push_back(std::move(answer));
  }
  // An upload the server already holds.
  std::string add_upload(Upload upload) {
    std::lock_guard lock(mutex_);
    // Shares its counter with initiate, so ids run att-1, att-2 and so on without clashing,
    // whichever way an upload came in.
    std::string id = "att-" + std::to_string(++next_id_);
    uploads_[id] = std::move(upload);
    return id;
  }
  // Returns a copy made under the lock, so the test can read it while server threads go on
  // changing the original.
  std::optional<Upload> upload(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return std::nullopt;
    return it->second;
  }
  std::string last_id() const {
    std::lock_guard lock(mutex_);
    // Before the first upload this is "att-0", an id that no upload gets.
    return "att-" + std::to_string(next_id_);
  }
  // The requests of one method and path, in order.
  std::vector<CloudRequest> requests(const std::string& method, const std::string& path_prefix) const {
    std::vector<CloudRequest> out;
    // Reads the cloud's own log and no state of this class, so mutex_ is not needed. Requests that
    // got a scripted answer are in it too.
    for (auto& r : cloud.requests()) {
      if (r.method == method && r.path.starts_with(path_prefix)) out.push_back(r);
    }
    return out;
  }

 private:
  // Cuts at the first slash after the prefix: "/v1/cloud/attachments/att-1/parts/2" gives "att-1"
  // and "parts/2". The path must start with the prefix, which the routes see to; without a further
  // slash there is no result.
  static std::optional<std::pair<std::string, std::string>> split(const std::string& path) {
    const std::string prefix = "/v1/cloud/attachments/";
    std::string rest = path.substr(prefix.size());
    auto slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    return std::make_pair(rest.substr(0, slash), rest.substr(slash + 1));
  }
  bool authorized(const CloudRequest& r) const {
    // A missing header is read as an empty string and so never matches.
    return r.header("Authorization").value_or("") == std::string("Bearer ") + kToken;
  }
  // The caller must already hold mutex_. It is not recursive, so locking it again here would be an
  // error.
  std::optional<CloudResponse> take_override(const std::string& key) {
    auto it = overrides_.find(key);
    if (it == overrides_.end() || it->second.empty()) return std::nullopt;
    CloudResponse r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }
  static CloudResponse status_body(const std::string& id, const Upload& u) {
    nlohmann::json parts = nlohmann::json::array();
    // Summed from the stored parts and not kept as a field, so it cannot drift from them: parts of
    // 4 and 2 bytes report 6.
    std::uint64_t uploaded = 0;
    for (const auto& [n, bytes] : u.parts) {
      parts.push_back({{"partNumber", n}, {"sizeBytes", bytes.size()}});
      uploaded += bytes.size();
    }
    return CloudResponse::json(200, {{"attachmentId", id},
                                     {"status", u.status},
                                     {"chunkSizeBytes", u.chunk},
                                     {"totalSizeBytes", u.total},
                                     {"uploadedBytes", uploaded},
                                     {"uploadedParts", parts},
                                     {"objectKey", "objects/" + id},
                                     {"contentType", u.content_type ? nlohmann::json(*u.content_type) : nullptr},
                                     {"sha256Hex", u.sha256 ? nlohmann::json(*u.sha256) : nullptr},
                                     {"finalizedAt", u.status == "completed" ? nlohmann::json("2026-01-01T00:00:00Z")
                                                                             : nlohmann::json(nullptr)}});
  }

  CloudResponse initiate(const CloudRequest& r) {
    std::lock_guard lock(mutex_);
    // The token is checked before the queue, so a refused request does not use up a scripted
    // answer.
    if (!authorized(r)) return CloudResponse::json(401, {{"message", "Unauthorized."}});
    if (auto o = take_override("initiate")) return *o;
    auto body = nlohmann::json::parse(r.body);
    Upload u;
    u.total = body.at("sizeBytes").get<std::uint64_t>();
    u.chunk = chunk_size_;
    // The key has to be present, with null for no type, because `at` throws on a missing one.
    if (!body.at("contentType").is_null()) u.content_type = body.at("contentType").get<std::string>();
    std::string id = "att-" + std::to_string(++next_id_);
    uploads_[id] = u;
    return CloudResponse::json(200, {{"attachmentId", id}, {"chunkSizeBytes", chunk_size_}});
  }
  CloudResponse status(const CloudRequest& r) {
    std::lock_guard lock(mutex_);
    if (auto o = take_override("status")) return *o;
    auto pieces = split(r.path);
    if (!pieces || pieces->second != "multipart") return CloudResponse::json(404, {{"error", "not_found"}});
    auto it = uploads_.find(pieces->first);
    // To the client an aborted upload looks just like one that never existed.
    if (it == uploads_.end() || it->second.aborted) return CloudResponse::json(404, {{"error", "not_found"}});
    return status_body(it->first, it->second);
  }
  CloudResponse part(const CloudRequest& r) {
    std::unique_lock lock(mutex_);
    auto pieces = split(r.path);
    if (!pieces || !pieces->second.starts_with("parts/")) return CloudResponse::json(404, {{"error", "not_found"}});
    // "parts/" is six characters long, so "parts/12" leaves "12".
    const auto n = static_cast<std::uint32_t>(std::stoul(pieces->second.substr(6)));
    // Comes before the upload is looked up, so a scripted answer works for any id, and the body
    // sent with that request is not stored.
    if (auto s = scripts_.find(n); s != scripts_.end() && !s->second.empty()) {
      CloudResponse answer = std::move(s->second.front());
      s->second.pop_front();
      return answer;
    }
    auto it = uploads_.find(pieces->first);
    if (it == uploads_.end()) return CloudResponse::json(404, {{"message", "No such upload."}});
    // Assigned by number, so sending a part again replaces it and does not count twice. When
    // bodies are not kept, a filler of the same length keeps the sizes right.
    it->second.parts[n] = keep_bytes_ ? r.body : std::string(r.body.size(), '\0');
    CloudResponse ok;
    ok.status = 200;
    ok.body = "{}";
    return ok;
  }
  CloudResponse finish(const CloudRequest& r) {
    std::lock_guard lock(mutex_);
    if (auto o = take_override("finish")) return *o;
    auto pieces = split(r.path);
    if (!pieces) return CloudResponse::json(404, {{"error", "not_found"}});
    auto it = uploads_.find(pieces->first);
    if (it == uploads_.end()) return CloudResponse::json(404, {{"message", "No such upload."}});
    Upload& u = it->second;
    u.sha256 = nlohmann::json::parse(r.body).at("sha256Hex").get<std::string>();
    // Without the real bytes there is nothing to hash, so any checksum is accepted. On a mismatch
    // the function returns early and the status stays "uploading".
    if (keep_bytes_) {
      std::string whole;
      for (auto& [n, bytes] : u.parts) whole += bytes;
      if (sha256_hex_of(whole) != *u.sha256) return CloudResponse::json(409, {{"message", "Checksum mismatch."}});
    }
    u.status = "completed";
    // The size repeats the total announced at initiate and is not a sum over the parts.
    return CloudResponse::json(200, {{"attachmentId", it->first},
                                     {"objectKey", "objects/" + it->first},
                                     {"sizeBytes", u.total},
                                     {"contentType", u.content_type ? nlohmann::json(*u.content_type) : nullptr},
                                     {"sha256Hex", *u.sha256},
                                     {"finalizedAt", "2026-01-01T00:00:00Z"}});
  }
  // Answers 204 for unknown ids as well, so aborting twice or too late looks the same to the
  // client.
  CloudResponse abort(const CloudRequest& r) {
    std::lock_guard lock(mutex_);
    auto pieces = split(r.path);
    if (pieces) {
      if (auto it = uploads_.find(pieces->first); it != uploads_.end()) it->second.aborted = true;
    }
    CloudResponse done;
    done.status = 204;
    return done;
  }

  // Mutable so that the const readers can lock it too.
  mutable std::mutex mutex_;
  std::uint64_t chunk_size_;
  bool keep_bytes_;
  int next_id_ = 0;
  std::map<std::string, Upload> uploads_;
  std::map<std::uint32_t, std::deque<CloudResponse>> scripts_;
  std::map<std::string, std::deque<CloudResponse>> overrides_;

 public:
  // Last, so its server threads have stopped before the state its routes use goes.
  tamsu::testing::FakeCloud cloud;
};

}  // namespace tamsu::desktop::chat::test
