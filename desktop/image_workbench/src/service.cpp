/*
 * Ties the picture store, the router's model lists, the file dialogs and the one running operation
 * together for the workbench. The model lists are fetched over a single connection and cached as a
 * pair, and readiness is worked out afresh from that cache, the store and the operation whenever
 * it is asked for. Operation, language and catalogs each have a mutex of their own, held only
 * while the value is read or replaced. Pictures pass through here in both directions: a picked
 * file is validated and stored, and a stored one is written where the user chooses.
 */
#include <lorq/workbench/service.hpp>

#include <lorq/platform/private_file.hpp>
#include <lorq/workbench/orchestrate.hpp>

namespace lorq::workbench {
namespace {

using contract::Json;
using Kind = WorkbenchErrorKind;

// Covers the whole of fetch_catalogs, connecting and both list requests together, not each request
// by itself.
constexpr std::chrono::seconds kCatalogDeadline{20};
constexpr std::size_t kMaxCatalogItems = 1'000;
constexpr std::size_t kMaxModelIdBytes = 256;
constexpr std::string_view kVerifiedEditModel = "cx/gpt-5.5-image";

// Looks for control characters in UTF-8 text. The second range needs two bytes: C2 85 is refused,
// while C2 A0, a no-break space, and C3 A9, an accented letter, pass.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, and then a byte such as C3 would be negative and count as below
    // 0x20.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

Json readiness_json(const WorkbenchReadiness& r) {
  Json models = Json::array();
  for (const auto& model : r.image_models) {
    Json entry = Json::object();
    entry["id"] = model.id;
    entry["display_name"] = model.display_name;
    entry["verified_edit"] = model.verified_edit;
    entry["allowed"] = model.allowed;
    models.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["ready"] = r.ready;
  out["has_credential"] = r.has_credential;
  out["router_trusted"] = r.router_trusted;
  out["health_ok"] = r.health_ok;
  out["store_corrupt"] = r.store_corrupt;
  out["store_incompatible"] = r.store_incompatible;
  out["chat_models"] = r.chat_models;
  out["image_models"] = std::move(models);
  out["can_submit"] = r.can_submit;
  out["reason"] = r.reason ? Json(*r.reason) : Json(nullptr);
  out["busy"] = r.busy;
  return out;
}

// Takes the list as a whole or not at all: one entry without a usable id fails the call, and so
// does a list that ends up empty. Repeated ids are kept once, at their first place.
WorkbenchResult<std::vector<std::string>> read_model_list(std::string_view body) {
  if (body.size() > kMaxCatalogBody) return std::unexpected(Kind::kNotReady);
  auto value = contract::read_json(body);
  if (!value || !value->is_object()) return std::unexpected(Kind::kNotReady);
  const auto data = value->find("data");
  if (data == value->end() || !data->is_array() || data->size() > kMaxCatalogItems) {
    return std::unexpected(Kind::kNotReady);
  }
  std::vector<std::string> out;
  for (const auto& item : *data) {
    if (!item.is_object()) return std::unexpected(Kind::kNotReady);
    const auto id = item.find("id");
    if (id == item.end() || !id->is_string()) return std::unexpected(Kind::kNotReady);
    const std::string text = id->get<std::string>();
    // An id must already be in its final form. It is refused rather than trimmed, because the same
    // text is later compared with the model saved in a conversation.
    if (text.empty() || text.size() > kMaxModelIdBytes || trim_unicode(text) != text || has_control_character(text)) {
      return std::unexpected(Kind::kNotReady);
    }
    if (!contains(out, text)) out.push_back(text);
  }
  if (out.empty()) return std::unexpected(Kind::kNotReady);
  return out;
}

WorkbenchResult<std::shared_ptr<WorkbenchService>> WorkbenchService::open(const WorkbenchStorePaths& paths,
                                                                          WorkbenchServiceOptions options) {
  auto store = WorkbenchStore::load(paths, options.store);
  if (!store) return std::unexpected(store.error());
  std::shared_ptr<WorkbenchService> service(new WorkbenchService());
  service->store_ = std::move(*store);
  service->dialogs_ = std::move(options.dialogs);
  service->hooks_ = std::move(options.hooks);
  return service;
}

// Claims the single operation slot; while it is taken, a second caller gets kBusy. The flag is
// shared between the slot and the caller, and a new one is made each time, so a late cancel of an
// earlier operation cannot touch the next. A successful call has to be matched by end_operation,
// or the service stays busy.
WorkbenchResult<CancelFlag> WorkbenchService::begin_operation(std::string_view operation_id,
                                                              std::string_view conversation_id) {
  std::lock_guard lock(operation_mutex_);
  if (operation_) return std::unexpected(Kind::kBusy);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  operation_ = Running{std::string(operation_id), std::string(conversation_id), flag};
  return flag;
}

void WorkbenchService::end_operation() {
  std::lock_guard lock(operation_mutex_);
  operation_.reset();
}

void WorkbenchService::cancel_operation() {
  std::lock_guard lock(operation_mutex_);
  // Only raises the flag. The slot stays taken, and busy() stays true, until the operation itself
  // has stopped and end_operation is called.
  if (operation_) operation_->cancel->store(true);
}

bool WorkbenchService::busy() const {
  std::lock_guard lock(operation_mutex_);
  return operation_.has_value();
}

bool WorkbenchService::is_english() const {
  std::lock_guard lock(language_mutex_);
  return language_ == "en";
}

void WorkbenchService::set_language(std::string language) {
  std::lock_guard lock(language_mutex_);
  language_ = std::move(language);
}

void WorkbenchService::clear_catalogs() {
  std::lock_guard lock(catalogs_mutex_);
  catalogs_.reset();
}

std::optional<WorkbenchCatalogs> WorkbenchService::catalogs() const {
  std::lock_guard lock(catalogs_mutex_);
  return catalogs_;
}

// Gathers the separate conditions first, then derives ready, can_submit and the reason from them.
// The caller supplies the credential and trust answers, since neither is known here.
WorkbenchReadiness WorkbenchService::readiness_view(bool has_credential, bool router_trusted) const {
  WorkbenchReadiness r;
  r.has_credential = has_credential;
  r.router_trusted = router_trusted;
  r.store_corrupt = store_->is_corrupt();
  r.store_incompatible = store_->is_incompatible();
  // A copy, so the lists can be used below without holding the catalog lock.
  const auto cached = catalogs();
  r.health_ok = cached.has_value();
  bool chat_ok = false;
  bool image_ok = false;
  std::optional<std::string> selected_image;
  // A store that is corrupt or incompatible gives no snapshot. No model is then found, and both
  // model checks stay false.
  if (auto snapshot = store_->snapshot(); snapshot && snapshot->selected_conversation_id) {
    for (const auto& conversation : snapshot->conversations) {
      if (conversation.id != *snapshot->selected_conversation_id) continue;
      selected_image = conversation.selected_image_model;
      if (cached) {
        chat_ok = conversation.selected_chat_model && contains(cached->chat_models, *conversation.selected_chat_model);
        image_ok = selected_image && contains(cached->image_models, *selected_image);
      }
      break;
    }
  }
  r.busy = busy();
  // Being busy does not make the workbench unready; it only holds back can_submit.
  r.ready = has_credential && router_trusted && !r.store_corrupt && !r.store_incompatible && r.health_ok && chat_ok &&
            image_ok;
  r.can_submit = r.ready && !r.busy;
  if (cached) {
    r.chat_models = cached->chat_models;
    for (const auto& id : cached->image_models) r.image_models.push_back({id, id, id == kVerifiedEditModel, true});
  }
  // A selected model the router no longer lists is still shown, first and marked as not allowed,
  // so the choice does not silently vanish. With "a" selected and only "b" listed, the result is
  // "a" not allowed, then "b" allowed. Before any list has been fetched it is the only entry.
  if (selected_image && !(cached && contains(cached->image_models, *selected_image))) {
    r.image_models.insert(r.image_models.begin(), WorkbenchImageModel{*selected_image, *selected_image,
                                                                      *selected_image == kVerifiedEditModel, false});
  }
  // The first match wins, so the order sets which problem is told first: with no credential and an
  // operation running, the reason is the credential. The branches cover each condition of
  // can_submit, so the reason stays empty exactly when submitting is possible.
  if (r.store_incompatible) {
    r.reason = "WORKBENCH_STORE_INCOMPATIBLE";
  } else if (r.store_corrupt) {
    r.reason = "WORKBENCH_STORE_CORRUPT";
  } else if (!has_credential) {
    r.reason = "WORKBENCH_NO_CREDENTIAL";
  } else if (!router_trusted) {
    r.reason = "WORKBENCH_ROUTER";
  } else if (!r.health_ok) {
    r.reason = "WORKBENCH_CATALOG";
  } else if (!chat_ok || !image_ok) {
    r.reason = "WORKBENCH_MODEL_MISSING";
  } else if (r.busy) {
    r.reason = "WORKBENCH_BUSY";
  }
  return r;
}

WorkbenchResult<WorkbenchReadiness> WorkbenchService::fetch_catalogs(const WorkbenchRouterTarget& target,
                                                                     std::string_view api_key) {
  const auto deadline = std::chrono::steady_clock::now() + kCatalogDeadline;
  // This flag is private to the call and never raised, so cancel_operation does not reach a
  // catalog fetch; only the deadline bounds it.
  auto connection = connect_workbench_router(target, deadline, std::make_shared<std::atomic<bool>>(false), hooks_);
  if (!connection) return std::unexpected(connection.error());
  std::string authorization = "Bearer " + std::string(api_key);
  auto fetch = [&](std::string_view path) -> WorkbenchResult<std::vector<std::string>> {
    auto response = (*connection)->send_router_request("GET", path, authorization, {}, deadline, kMaxCatalogBody, true);
    if (!response) return std::unexpected(response.error());
    if (response->status != 200) return std::unexpected(Kind::kNotReady);
    return read_model_list(response->body);
  };
  auto chat = fetch("/v1/models");
  // Failures are collected here instead of being returned at once, so the returns that follow all
  // come after the wipe of the authorization text.
  std::optional<Kind> failure;
  if (!chat) {
    failure = chat.error();
  } else if ((*connection)->must_redial()) {
    failure = Kind::kRedial;
  }
  WorkbenchResult<std::vector<std::string>> image = std::unexpected(Kind::kNotReady);
  if (!failure) {
    image = fetch("/v1/models/image");
    if (!image) failure = image.error();
  }
  contract::secure_wipe(authorization);
  if (failure) return std::unexpected(*failure);
  // Chat keeps only ids without a slash: "cx/gpt-5.5-image" would be dropped here, while the image
  // list is left as it came.
  std::erase_if(*chat, [](const std::string& id) { return id.find('/') != std::string::npos; });
  {
    // Both lists are replaced in one step, and only after both arrived, so a failed fetch leaves
    // the earlier pair in place. The lock ends with the block because readiness_view takes it
    // again through catalogs().
    std::lock_guard lock(catalogs_mutex_);
    catalogs_ = WorkbenchCatalogs{std::move(*chat), std::move(*image)};
  }
  return readiness_view(true, true);
}

WorkbenchResult<AssetMeta> WorkbenchService::pick_reference() {
  if (!dialogs_) return std::unexpected(Kind::kFailed);
  auto chosen = dialogs_->pick_image_file();
  if (!chosen) return std::unexpected(chosen.error());
  // Closing the dialog without a choice is a success without a path, and is turned into a
  // cancellation here.
  if (!*chosen) return std::unexpected(Kind::kCancelled);
  // A regular file only, read no further than one byte past the image limit.
  auto read =
      platform::read_checked_file(**chosen, platform::ReadOptions{kMaxPickedFileBytes, platform::FileOwnership::kAny});
  if (!read) {
    if (read.error().code == platform::PrivateFileErrorCode::kTooLarge) return std::unexpected(Kind::kImageTooLarge);
    return std::unexpected(Kind::kImageInvalid);
  }
  // A read can succeed and still hold nothing, which is the case of a file that is not there.
  if (!read->has_value()) return std::unexpected(Kind::kImageInvalid);
  auto checked = validate_workbench_image((*read)->view());
  if (!checked) return std::unexpected(checked.error());
  return store_->store_asset(std::move(*checked), "upload");
}

WorkbenchResult<std::filesystem::path> WorkbenchService::save_asset(std::string_view asset_id) {
  // Read before the dialog opens, so a missing or damaged picture is reported without first asking
  // for a place to save it.
  auto asset = store_->read_asset(asset_id);
  if (!asset) return std::unexpected(asset.error());
  if (!dialogs_) return std::unexpected(Kind::kFailed);
  // An id starting with 3fa9c1d2 and the format png suggest the name "3fa9c1d2.png". The id has 64
  // digits, so the first eight are there.
  const std::string name = asset->first.id.substr(0, 8) + "." + asset->first.format;
  auto chosen = dialogs_->save_image_file(name);
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return std::unexpected(Kind::kCancelled);
  platform::WriteOptions options;
  options.temp_prefix = ".workbench-save-";
  // An exported picture is an ordinary file that others may read, unlike the store's own files,
  // which are written with 0600.
  options.mode = 0644;
  if (!platform::write_private_file(**chosen, asset->second, options)) return std::unexpected(Kind::kFailed);
  return std::move(**chosen);
}

}  // namespace lorq::workbench
