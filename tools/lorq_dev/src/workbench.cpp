// lorq-dev workbench DATA_DIR OP [JSON]: one operation of the image workbench's store on
// DATA_DIR, printing the store's answer in the window's JSON form.
//
//   list | rebuild | interrupt
//   create      {"chat_model"?, "image_model"?, "size"?}
//   select      {"conversation_id"}
//   delete      {"conversation_id"}
//   set-options {"conversation_id", "chat_model"?, "image_model"?, "size"?}
//   import      {"path"}            the file's bytes, checked and stored as "import"
//   quote       {"asset_id"}
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include <lorq/contract/json.hpp>
#include <lorq/contract/record.hpp>
#include <lorq/workbench/requests.hpp>
#include <lorq/workbench/store.hpp>

#include "subcommands.hpp"

namespace lorq_dev {
namespace {

namespace lc = lorq::contract;
namespace wb = lorq::workbench;

// The models stay empty when the caller names none, while the size always has a value to hand to
// the store.
struct CreateArgs {
  std::optional<std::string> chat_model;
  std::optional<std::string> image_model;
  std::string size = "1024x1024";
};
struct ImportArgs {
  std::string path;
};

}  // namespace
}  // namespace lorq_dev

// The specialization must stand in a namespace that encloses lorq::contract, which is why lorq_dev
// is closed above and opened again below. It must also come before args_of is first used with this
// type.
template <>
struct lorq::contract::Record<lorq_dev::CreateArgs> {
  using T = lorq_dev::CreateArgs;
  static constexpr std::string_view kName = "CreateArgs";
  static constexpr auto kFields = std::make_tuple(field("chat_model", &T::chat_model, FieldMode::kOptional),
                                                  field("image_model", &T::image_model, FieldMode::kOptional),
                                                  field("size", &T::size, FieldMode::kDefaulted));
};
template <>
struct lorq::contract::Record<lorq_dev::ImportArgs> {
  static constexpr std::string_view kName = "ImportArgs";
  static constexpr auto kFields = std::make_tuple(field("path", &lorq_dev::ImportArgs::path));
};

namespace lorq_dev {
namespace {

int workbench_usage() { return usage_error("workbench"); }

// Prints one JSON line on standard output in either case, an error as an object with "code" and
// "message". The exit code tells them apart: 0 for an answer, 1 for an error of the store.
int answer(const wb::WorkbenchResult<lc::Json>& result) {
  if (!result) {
    lc::Json error = lc::Json::object();
    error["code"] = std::string(wb::workbench_error_code(result.error()));
    error["message"] = std::string(wb::workbench_error_message(result.error()));
    std::printf("%s\n", lc::to_compact(error).c_str());
    return 1;
  }
  std::printf("%s\n", lc::to_compact(*result).c_str());
  return 0;
}

// Turns a snapshot into the JSON form that answer() prints and passes an error on unchanged, so a
// store call can be nested as answer(wire(...)).
wb::WorkbenchResult<lc::Json> wire(const wb::WorkbenchResult<wb::Snapshot>& snapshot) {
  if (!snapshot) return std::unexpected(snapshot.error());
  return wb::snapshot_wire(*snapshot);
}

// Empty text is read as "{}", so "create" works without a JSON argument. A decoding error is
// printed to standard error here, and the callers then return 2, which keeps unreadable arguments
// apart from the store's own errors.
template <class T>
std::optional<T> args_of(std::string_view text) {
  auto decoded = lc::decode_json_text<T>(text.empty() ? std::string_view("{}") : text);
  if (!decoded) {
    std::fprintf(stderr, "invalid arguments: %s\n", decoded.error().message.c_str());
    return std::nullopt;
  }
  return *decoded;
}

}  // namespace

int run_workbench(std::span<char*> args) {
  if (args.size() < 2 || args.size() > 3) return workbench_usage();
  const std::string op = args[1];
  const std::string json = args.size() == 3 ? args[2] : "";
  // The store is loaded before OP is looked at, so a load error is answered even when OP is
  // unknown.
  auto store = wb::WorkbenchStore::load(wb::workbench_store_paths(args[0]));
  if (!store) return answer(std::unexpected(store.error()));
  // The first dereference opens the result, the second the pointer in it; `store` keeps the object
  // alive for as long as `s` is used.
  wb::WorkbenchStore& s = **store;

  // These three operations take no arguments; a JSON text given with them is not read.
  if (op == "list") return answer(wire(s.snapshot()));
  if (op == "rebuild") return answer(wire(s.rebuild()));
  if (op == "interrupt") return answer(wire(s.interrupt_running_jobs()));
  if (op == "create") {
    auto a = args_of<CreateArgs>(json);
    if (!a) return 2;
    // On success the answer is the new conversation alone, not a snapshot as for select and
    // delete.
    auto created = s.create_conversation(a->chat_model, a->image_model, a->size);
    if (!created) return answer(std::unexpected(created.error()));
    return answer(wb::conversation_wire(*created));
  }
  if (op == "select" || op == "delete") {
    auto a = args_of<wb::ConversationIdRequest>(json);
    if (!a) return 2;
    return answer(
        wire(op == "select" ? s.select_conversation(a->conversation_id) : s.delete_conversation(a->conversation_id)));
  }
  if (op == "set-options") {
    auto a = args_of<wb::SetOptionsRequest>(json);
    if (!a) return 2;
    // A field left out or null leaves its setting as it is.
    wb::OptionChange<std::optional<std::string>> chat{a->chat_model.has_value(), a->chat_model};
    wb::OptionChange<std::optional<std::string>> image{a->image_model.has_value(), a->image_model};
    // The first member says whether to change the setting, the second to what. With
    // {"conversation_id": "c1", "size": "1024x1024"} the two models get false and this one gets
    // true with "1024x1024"; the empty text appears only beside false.
    wb::OptionChange<std::string> size{a->size.has_value(), a->size.value_or("")};
    return answer(wire(s.set_conversation_options(a->conversation_id, chat, image, size)));
  }
  if (op == "import") {
    auto a = args_of<ImportArgs>(json);
    if (!a) return 2;
    std::ifstream in(a->path, std::ios::binary);
    // A file that cannot be opened is answered as an invalid image, with exit code 1, not as a
    // usage error.
    if (!in) return answer(std::unexpected(wb::WorkbenchErrorKind::kImageInvalid));
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The check takes over the bytes and its result is what gets stored, so nothing reaches the
    // store unchecked and `bytes` must not be used after this.
    auto checked = wb::validate_workbench_image(std::move(bytes));
    if (!checked) return answer(std::unexpected(checked.error()));
    auto stored = s.store_asset(std::move(*checked), "import");
    if (!stored) return answer(std::unexpected(stored.error()));
    return answer(wb::asset_meta_wire(*stored));
  }
  if (op == "quote") {
    auto a = args_of<wb::QuoteAssetRequest>(json);
    if (!a) return 2;
    auto read = s.read_asset(a->asset_id);
    if (!read) return answer(std::unexpected(read.error()));
    // Only the first part of what was read, the asset's metadata, is printed.
    return answer(wb::asset_meta_wire(read->first));
  }
  // Reached when OP matches none of the names above.
  return workbench_usage();
}

}  // namespace lorq_dev
