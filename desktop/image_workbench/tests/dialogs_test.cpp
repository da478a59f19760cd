/*
 * Drives picking and saving through a real service whose file dialogs are replaced by a queue of
 * scripted answers. A test queues an answer, calls the service, and compares the returned error or
 * asset with the files on disk. The fixture and the service share one dialog object, so answers
 * can be queued after the service is open, and they must be queued in the order the calls will use
 * them. The last test opens a service without dialogs.
 */
#include <sys/stat.h>

#include <deque>

#include <gtest/gtest.h>

#include <lorq/workbench/service.hpp>

#include "workbench_test_support.hpp"

namespace lorq::workbench {
namespace {

using testing::png_bytes;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Answer = WorkbenchResult<std::optional<std::filesystem::path>>;

// Answers each dialog with the next scripted answer and records the suggested save names.
class ScriptedDialogs final : public WorkbenchDialogs {
 public:
  void answer(Answer next) { answers_.push_back(std::move(next)); }
  Answer pick_image_file() override { return next(); }
  Answer save_image_file(std::string_view suggested_name) override {
    suggested_.emplace_back(suggested_name);
    return next();
  }
  // Public so that tests can read it. An entry is added on each save request, before the answer is
  // known, so cancelled and failed saves are recorded too.
  std::vector<std::string> suggested_;

 private:
  Answer next() {
    // An empty queue acts as a user who cancels. A test that forgets to queue an answer therefore
    // sees kCancelled, not a crash.
    if (answers_.empty()) return std::nullopt;
    Answer front = std::move(answers_.front());
    answers_.pop_front();
    return front;
  }
  std::deque<Answer> answers_;
};

class WorkbenchDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dialogs_ = std::make_shared<ScriptedDialogs>();
    WorkbenchServiceOptions options;
    options.dialogs = dialogs_;
    // The store lives in a "data" subfolder, which keeps its files apart from the pictures the
    // tests place directly in the temporary directory.
    auto opened = WorkbenchService::open(workbench_store_paths(dir_.path() / "data"), std::move(options));
    ASSERT_TRUE(opened);
    service_ = *opened;
  }
  std::filesystem::path file(std::string_view name) const { return dir_.path() / name; }

  // Members are destroyed in reverse order, so the fixture lets go of the service before the
  // directory it works in.
  TempDir dir_;
  std::shared_ptr<ScriptedDialogs> dialogs_;
  std::shared_ptr<WorkbenchService> service_;
};

TEST_F(WorkbenchDialogsTest, PickedFilesAreReadOnlyWhenRegularAndWithinTheLimit) {
  const std::string png = png_bytes(4, 3);
  write_file(file("cat.png"), png);
  // Nothing ever writes to this FIFO. An ordinary blocking open for reading would wait for a
  // writer, so the case also shows that a pick returns at all.
  ASSERT_EQ(::mkfifo(file("fifo.png").c_str(), 0600), 0);
  // One byte past the limit: refused without reading further.
  write_file(file("huge.png"), png + std::string(kMaxPickedFileBytes, 'x'));
  write_file(file("text.png"), "not an image");

  struct Case {
    const char* name;
    Answer dialog;
    // The expected error, or nullopt when the pick must succeed.
    std::optional<WorkbenchErrorKind> kind;
  };
  const Case cases[] = {
      {"cancelled", std::nullopt, WorkbenchErrorKind::kCancelled},
      {"no dialog", std::unexpected(WorkbenchErrorKind::kFailed), WorkbenchErrorKind::kFailed},
      {"fifo", file("fifo.png"), WorkbenchErrorKind::kImageInvalid},
      {"too large", file("huge.png"), WorkbenchErrorKind::kImageTooLarge},
      {"folder", dir_.path(), WorkbenchErrorKind::kImageInvalid},
      {"missing", file("gone.png"), WorkbenchErrorKind::kImageInvalid},
      {"not an image", file("text.png"), WorkbenchErrorKind::kImageInvalid},
      {"png", file("cat.png"), std::nullopt},
  };
  for (const auto& c : cases) {
    dialogs_->answer(c.dialog);
    auto picked = service_->pick_reference();
    if (c.kind) {
      ASSERT_FALSE(picked) << c.name;
      // The error kind is compared, not just the failure: a cancelled dialog, a broken dialog, an
      // oversized file and an unusable file must stay distinguishable to the caller.
      EXPECT_EQ(picked.error(), *c.kind) << c.name;
      continue;
    }
    ASSERT_TRUE(picked) << c.name << ": " << workbench_error_code(picked.error());
    EXPECT_EQ(picked->source, "upload");
    EXPECT_EQ(picked->byte_len, png.size());
    EXPECT_EQ(std::make_pair(picked->width, picked->height), std::make_pair(4U, 3U));
    auto stored = service_->store().read_asset(picked->id);
    ASSERT_TRUE(stored);
    // The store must return the file's bytes unchanged, not a re-encoded picture.
    EXPECT_EQ(stored->second, png);
  }
}

TEST_F(WorkbenchDialogsTest, SaveWritesTheAssetWholeOrNothing) {
  const std::string png = png_bytes(2, 2, "saved");
  auto asset = service_->store().store_asset(*validate_workbench_image(png), "upload");
  ASSERT_TRUE(asset);

  // Cancel: nothing written. No dialog: a failure, not a cancel.
  dialogs_->answer(std::nullopt);
  dialogs_->answer(std::unexpected(WorkbenchErrorKind::kFailed));
  EXPECT_EQ(service_->save_asset(asset->id).error(), WorkbenchErrorKind::kCancelled);
  EXPECT_EQ(service_->save_asset(asset->id).error(), WorkbenchErrorKind::kFailed);
  // Both failed saves reached the dialog, so the asset was found and a name suggested before the
  // outcome was known.
  ASSERT_EQ(dialogs_->suggested_.size(), 2U);
  // The suggestion is the first eight characters of the asset id plus the extension, not the full
  // id.
  EXPECT_EQ(dialogs_->suggested_[0], asset->id.substr(0, 8) + ".png");

  // Over an existing file: replaced whole, readable by others as a user's own picture is.
  write_file(file("old.png"), "an older picture that is longer than the new one");
  dialogs_->answer(file("old.png"));
  auto saved = service_->save_asset(asset->id);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, file("old.png"));
  // The old content is longer than the new, so writing over it without truncating would leave a
  // tail and fail this comparison.
  EXPECT_EQ(read_file(file("old.png")), png);
  EXPECT_EQ(std::filesystem::status(file("old.png")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  // A folder that does not exist: FAILED, and no temporary file is left anywhere.
  dialogs_->answer(file("none/cat.png"));
  EXPECT_EQ(service_->save_asset(asset->id).error(), WorkbenchErrorKind::kFailed);
  // The listing is not recursive: it covers the temporary directory itself, where the earlier
  // successful save also wrote.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".workbench-save-")) << entry.path();
  }
}

// With no dialogs configured nobody can have cancelled, so both calls must report kFailed. The
// asset is stored first so that the save has a real id to work with.
TEST(WorkbenchWithoutDialogs, PickAndSaveFailInsteadOfCancelling) {
  TempDir dir;
  auto service = WorkbenchService::open(workbench_store_paths(dir.path()));
  ASSERT_TRUE(service);
  EXPECT_EQ((*service)->pick_reference().error(), WorkbenchErrorKind::kFailed);
  auto asset = (*service)->store().store_asset(*validate_workbench_image(png_bytes(1, 1)), "upload");
  ASSERT_TRUE(asset);
  EXPECT_EQ((*service)->save_asset(asset->id).error(), WorkbenchErrorKind::kFailed);
}

}  // namespace
}  // namespace lorq::workbench
