#pragma once
// The workbench service: the store, the file dialogs, the cached model catalogs, the one
// operation slot with its cancel flag, and the language. Shared by reference counting;
// every member is safe from any thread, and no lock is held across another or across file
// or network work.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lorq/contract/json.hpp>
#include <lorq/workbench/channel.hpp>
#include <lorq/workbench/events.hpp>
#include <lorq/workbench/store.hpp>

namespace lorq::workbench {

// Blocking file dialogs, without a title or start folder. Each answers the chosen path,
// nullopt when the user cancelled, or kFailed when no dialog could be shown.
class WorkbenchDialogs {
 public:
  virtual ~WorkbenchDialogs() = default;
  // One filter "Images" with png, jpg, jpeg and webp.
  virtual WorkbenchResult<std::optional<std::filesystem::path>> pick_image_file() = 0;
  virtual WorkbenchResult<std::optional<std::filesystem::path>> save_image_file(std::string_view suggested_name) = 0;
};

struct WorkbenchCatalogs {
  std::vector<std::string> chat_models;
  std::vector<std::string> image_models;
};

struct WorkbenchImageModel {
  std::string id;
  std::string display_name;
  bool verified_edit = false;
  bool allowed = true;
};

struct WorkbenchReadiness {
  bool ready = false;
  bool has_credential = false;
  bool router_trusted = false;
  bool health_ok = false;
  bool store_corrupt = false;
  bool store_incompatible = false;
  std::vector<std::string> chat_models;
  std::vector<WorkbenchImageModel> image_models;
  bool can_submit = false;
  std::optional<std::string> reason;
  bool busy = false;
};
contract::Json readiness_json(const WorkbenchReadiness& readiness);

inline constexpr std::size_t kMaxCatalogBody = 1'048'576;
inline constexpr std::size_t kMaxPickedFileBytes = 20'971'521;

// A model list answer's ids, each checked, repeats dropped; kNotReady when unusable.
WorkbenchResult<std::vector<std::string>> read_model_list(std::string_view body);

struct WorkbenchServiceOptions {
  WorkbenchStoreOptions store;
  std::shared_ptr<WorkbenchDialogs> dialogs;
  ChannelHooks hooks;
};

class WorkbenchService {
 public:
  static WorkbenchResult<std::shared_ptr<WorkbenchService>> open(const WorkbenchStorePaths& paths,
                                                                 WorkbenchServiceOptions options = {});

  [[nodiscard]] WorkbenchStore& store() { return *store_; }
  [[nodiscard]] const WorkbenchStore& store() const { return *store_; }
  [[nodiscard]] const ChannelHooks& hooks() const { return hooks_; }

  // The slot admits one send or regenerate; kBusy while taken.
  WorkbenchResult<CancelFlag> begin_operation(std::string_view operation_id, std::string_view conversation_id);
  void end_operation();
  // Sets the running operation's cancel flag, if one runs.
  void cancel_operation();
  [[nodiscard]] bool busy() const;

  [[nodiscard]] bool is_english() const;
  void set_language(std::string language);

  void clear_catalogs();
  [[nodiscard]] std::optional<WorkbenchCatalogs> catalogs() const;

  [[nodiscard]] WorkbenchReadiness readiness_view(bool has_credential, bool router_trusted) const;
  // GET /v1/models and /v1/models/image on one verified connection within 20 seconds.
  WorkbenchResult<WorkbenchReadiness> fetch_catalogs(const WorkbenchRouterTarget& target, std::string_view api_key);

  // Without dialogs both answer kFailed. Cancelling answers kCancelled.
  WorkbenchResult<AssetMeta> pick_reference();
  // The path the asset was written to. The file is replaced whole through a temporary file
  // beside it, so a failed save leaves a file that was there as it was.
  WorkbenchResult<std::filesystem::path> save_asset(std::string_view asset_id);

 private:
  WorkbenchService() = default;

  std::unique_ptr<WorkbenchStore> store_;
  std::shared_ptr<WorkbenchDialogs> dialogs_;
  ChannelHooks hooks_;
  mutable std::mutex catalogs_mutex_;
  std::optional<WorkbenchCatalogs> catalogs_;
  struct Running {
    std::string operation_id;
    std::string conversation_id;
    CancelFlag cancel;
  };
  mutable std::mutex operation_mutex_;
  std::optional<Running> operation_;
  mutable std::mutex language_mutex_;
  std::string language_ = "zh-CN";
};

struct SendInput {
  std::string conversation_id;
  std::string text;
  bool force_image = false;
  std::optional<std::string> reference_asset_id;
  WorkbenchRouterTarget target;
  // Wiped by the caller.
  std::string_view api_key;
};

struct RegenerateInput {
  std::string conversation_id;
  std::string job_id;
  std::optional<std::string> reference_asset_id;
  WorkbenchRouterTarget target;
  std::string_view api_key;
};

inline constexpr std::size_t kMaxMessageBytes = 20'480;
inline constexpr std::string_view kDefaultChatModel = "gemini-3.8-flash";
inline constexpr std::string_view kDefaultImageModel = "ag/gemini-3.1-flash-image";

// One exchange: the messages stored, the answer streamed, its image jobs run; the store's
// contents at the end.
WorkbenchResult<Snapshot> run_workbench_send(WorkbenchService& service, const SendInput& input,
                                             WorkbenchEventSink& events);
// One image job run again; the store's contents at the end.
WorkbenchResult<Snapshot> run_workbench_regenerate(WorkbenchService& service, const RegenerateInput& input,
                                                   WorkbenchEventSink& events);

std::optional<std::string> latest_succeeded_prompt(const Snapshot& snapshot, std::string_view conversation_id);
std::optional<std::string> latest_succeeded_asset(const Snapshot& snapshot, std::string_view conversation_id);

}  // namespace lorq::workbench
