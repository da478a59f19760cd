// Why a file the user chose could not be written or read reaches the window as a rule
// beside the file's path, for the model configuration's export and import and for the
// support bundle alike. The tests run as root, which no permission stops, so the system's
// refusals are made by the faulty file operations; links, folders and FIFOs are real.

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <lorq/diagnostics/support_bundle.hpp>
#include <lorq/platform/file_failure.hpp>
#include <lorq/test_support/faulty_file_ops.hpp>
#include <lorq/test_support/temp_dir.hpp>

#include "model_config_files.hpp"

namespace lorq::desktop {
namespace {

namespace fs = std::filesystem;
using contract::CommandError;
using contract::ErrorDetails;
using platform::FaultyFileOps;
using platform::FileOp;
using platform::IoError;

// The three roads that write or read a file the user chose; each answers its error.
enum class Road : std::uint8_t { kExport, kBundle, kImport };

std::string road_name(Road road) {
  switch (road) {
    case Road::kExport:
      return "export";
    case Road::kBundle:
      return "bundle";
    case Road::kImport:
      return "import";
  }
  return "?";
}

struct Cause {
  std::string name;
  Road road;
  // Puts what the cause needs in place: a fault armed on the file operations, or a real
  // thing at the chosen path. Answers the path to choose.
  std::function<fs::path(FaultyFileOps& ops, const fs::path& folder)> arrange;
  std::string rule;
};

std::optional<CommandError> run(Road road, const fs::path& chosen, FaultyFileOps& ops) {
  switch (road) {
    case Road::kExport: {
      auto written = write_model_config_file(chosen, R"({"version":1})", ops);
      if (written) return std::nullopt;
      return written.error();
    }
    case Road::kBundle: {
      auto written = diagnostics::write_support_bundle(
          diagnostics::make_diagnostic_snapshot("healthy"), chosen.parent_path() / "no-logs",
          [&chosen](const std::string&) -> std::expected<std::optional<fs::path>, std::string> { return chosen; }, ops);
      if (written) return std::nullopt;
      return written.error();
    }
    case Road::kImport: {
      auto read = read_model_config_file(chosen, ops);
      if (read) return std::nullopt;
      return read.error();
    }
  }
  return std::nullopt;
}

// The code and message a road gives whatever the cause; an import tells a link and a file
// of another type by their own words.
std::pair<std::string, std::string> expected_code_and_message(Road road, const std::string& rule) {
  switch (road) {
    case Road::kExport:
      return {"EXPORT_FAILED", "cannot write the exported file"};
    case Road::kBundle:
      return {"EXPORT_FAILED", "cannot write support bundle"};
    case Road::kImport:
      if (rule == "file_link") return {"INVALID_PATH", "the chosen file is a link"};
      if (rule == "file_not_regular") return {"INVALID_PATH", "the chosen file is not a regular file"};
      return {"OPEN_FAILED", "cannot read the chosen file"};
  }
  return {};
}

fs::path armed(FaultyFileOps& ops, FileOp op, int error, const fs::path& path) {
  ops.fail_nth(op, 1, IoError::from_errno(error));
  return path;
}

std::vector<Cause> causes() {
  std::vector<Cause> rows;
  const auto each_write = [&rows](const std::string& name, const auto& arrange, const std::string& rule) {
    for (Road road : {Road::kExport, Road::kBundle}) rows.push_back({name, road, arrange, rule});
  };
  // The temporary file's open is the first open of both writes, its bytes their first write.
  each_write(
      "no permission in the folder",
      [](FaultyFileOps& ops, const fs::path& at) { return armed(ops, FileOp::kOpen, EACCES, at / "out.json"); },
      "file_no_permission");
  each_write(
      "an operation not permitted",
      [](FaultyFileOps& ops, const fs::path& at) { return armed(ops, FileOp::kOpen, EPERM, at / "out.json"); },
      "file_no_permission");
  each_write(
      "a read-only file system",
      [](FaultyFileOps& ops, const fs::path& at) { return armed(ops, FileOp::kOpen, EROFS, at / "out.json"); },
      "file_read_only");
  each_write(
      "a full disk",
      [](FaultyFileOps& ops, const fs::path& at) { return armed(ops, FileOp::kWrite, ENOSPC, at / "out.json"); },
      "file_no_space");
  each_write(
      "a full disk at the flush",
      [](FaultyFileOps& ops, const fs::path& at) { return armed(ops, FileOp::kFsync, EDQUOT, at / "out.json"); },
      "file_no_space");
  // An ENOENT in a folder that is there, at the first try and at the one more try the
  // folder's look gives it (the third open): a file system that makes no new files.
  each_write(
      "no new file in a folder that is there",
      [](FaultyFileOps& ops, const fs::path& at) {
        ops.fail_nth(FileOp::kOpen, 3, IoError::from_errno(ENOENT));
        return armed(ops, FileOp::kOpen, ENOENT, at / "out.json");
      },
      "file_folder_no_files");
  // The kernel's own: /proc answers ENOENT to the temporary file beside /proc/version.
  each_write(
      "a file in /proc", [](FaultyFileOps&, const fs::path&) { return fs::path("/proc/version"); },
      "file_folder_no_files");
  each_write(
      "a link on the way",
      [](FaultyFileOps& ops, const fs::path& at) { return armed(ops, FileOp::kOpen, ELOOP, at / "out.json"); },
      "file_link");
  each_write(
      "a folder in the file's place",
      [](FaultyFileOps&, const fs::path& at) {
        fs::create_directories(at / "taken.json" / "inside");
        return at / "taken.json";
      },
      "file_not_regular");
  each_write(
      "an input/output error",
      [](FaultyFileOps& ops, const fs::path& at) { return armed(ops, FileOp::kRename, EIO, at / "out.json"); },
      "file_failed");
  // A folder that is really gone, or a chain of them: neither write makes one.
  each_write(
      "a folder that is really gone", [](FaultyFileOps&, const fs::path& at) { return at / "gone" / "out.json"; },
      "file_folder_missing");
  each_write(
      "two folders that are really gone",
      [](FaultyFileOps&, const fs::path& at) { return at / "gone" / "sub" / "out.json"; }, "file_folder_missing");

  const auto file = [](const fs::path& at) {
    std::ofstream(at / "in.json") << R"({"version":1})";
    return at / "in.json";
  };
  rows.push_back(
      {"no permission to read", Road::kImport,
       [file](FaultyFileOps& ops, const fs::path& at) { return armed(ops, FileOp::kOpen, EACCES, file(at)); },
       "file_no_permission"});
  rows.push_back(
      {"a folder on the way that cannot be searched", Road::kImport,
       [file](FaultyFileOps& ops, const fs::path& at) { return armed(ops, FileOp::kLstat, EACCES, file(at)); },
       "file_no_permission"});
  rows.push_back({"a file that is gone", Road::kImport,
                  [](FaultyFileOps&, const fs::path& at) { return at / "gone.json"; }, "file_missing"});
  rows.push_back(
      {"a file that went between the looks", Road::kImport,
       [file](FaultyFileOps& ops, const fs::path& at) { return armed(ops, FileOp::kOpen, ENOENT, file(at)); },
       "file_missing"});
  rows.push_back({"a link", Road::kImport,
                  [file](FaultyFileOps&, const fs::path& at) {
                    fs::create_symlink(file(at), at / "link.json");
                    return at / "link.json";
                  },
                  "file_link"});
  rows.push_back({"a FIFO", Road::kImport,
                  [](FaultyFileOps&, const fs::path& at) {
                    ::mkfifo((at / "pipe.json").c_str(), 0600);
                    return at / "pipe.json";
                  },
                  "file_not_regular"});
  rows.push_back({"a folder", Road::kImport,
                  [](FaultyFileOps&, const fs::path& at) {
                    fs::create_directories(at / "folder.json");
                    return at / "folder.json";
                  },
                  "file_not_regular"});
  rows.push_back({"an input/output error", Road::kImport,
                  [file](FaultyFileOps& ops, const fs::path& at) { return armed(ops, FileOp::kRead, EIO, file(at)); },
                  "file_failed"});
  return rows;
}

TEST(FileFailureCauses, EachRoadNamesTheFileAndWhyItFailed) {
  for (const Cause& c : causes()) {
    SCOPED_TRACE(road_name(c.road) + ": " + c.name);
    contract::testing::TempDir folder;
    FaultyFileOps ops;
    const fs::path chosen = c.arrange(ops, folder.path());
    const auto error = run(c.road, chosen, ops);
    ASSERT_TRUE(error.has_value());
    const auto [code, message] = expected_code_and_message(c.road, c.rule);
    EXPECT_EQ(error->code, code);
    EXPECT_EQ(error->message, message);
    EXPECT_EQ(error->details, (ErrorDetails{chosen.string(), c.rule}));
    EXPECT_NE(std::ranges::find(platform::kFileFailureRules, c.rule), platform::kFileFailureRules.end());
    // A write that failed leaves no file and no temporary of its own behind.
    if (c.road != Road::kImport && c.rule != "file_not_regular") {
      std::vector<std::string> left;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(folder.path(), ec)) left.push_back(entry.path().filename());
      EXPECT_EQ(left, std::vector<std::string>{}) << "in " << folder.path();
    }
  }
}

// The chosen folder removed and made again while a write runs: the write's first call into
// it (the temporary file's open) finds it gone, and it is back at the next call. Moved aside,
// or deleted, so that the folder made again may be given the old one's inode (ext4 does).
// Made again once, the one more try writes the file; made again at that try too, the folder
// went during the write, which no folder that takes no files explains, whatever its inode.
TEST(FileFailureCauses, AFolderMadeAgainDuringTheWriteIsWrittenOnceMore) {
  struct Row {
    std::string name;
    std::vector<std::size_t> gone_at_open;  // the opens at which the folder is gone
    bool deleted;                           // removed rather than moved aside
    std::optional<std::string> rule;        // nullopt: the file is written
  };
  const Row rows[] = {
      {"moved aside and made again once", {1}, false, std::nullopt},
      {"moved aside and made again at each try", {1, 3}, false, "file_folder_missing"},
      {"deleted and made again once", {1}, true, std::nullopt},
      {"deleted and made again at each try", {1, 3}, true, "file_folder_missing"},
  };
  for (const Row& row : rows) {
    for (Road road : {Road::kExport, Road::kBundle}) {
      SCOPED_TRACE(road_name(road) + ": " + row.name);
      contract::testing::TempDir top;
      const fs::path folder = top.path() / "chosen";
      const fs::path chosen = folder / "out.json";
      fs::create_directory(folder);
      FaultyFileOps ops;
      std::size_t opens = 0;
      int moved = 0;
      bool gone = false;
      ops.on_call([&](FileOp op, std::size_t) {
        if (gone) {
          fs::create_directory(folder);
          gone = false;
        }
        if (op == FileOp::kOpen && std::ranges::find(row.gone_at_open, ++opens) != row.gone_at_open.end()) {
          ++moved;
          if (row.deleted) {
            fs::remove_all(folder);
          } else {
            fs::rename(folder, top.path() / ("aside-" + std::to_string(moved)));
          }
          gone = true;
        }
      });
      const auto error = run(road, chosen, ops);
      EXPECT_EQ(moved, static_cast<int>(row.gone_at_open.size()));
      if (!row.rule) {
        EXPECT_FALSE(error.has_value()) << error->message;
        EXPECT_TRUE(fs::is_regular_file(chosen));
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
        continue;
      }
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->details, (ErrorDetails{chosen.string(), *row.rule}));
      EXPECT_FALSE(fs::exists(chosen));
    }
  }
}

// Every answer of the rule's words is one the page has a sentence for; a system error no
// row names is the plain failure, whichever way the file went.
TEST(FileFailureCauses, EveryErrorGivesARuleOfTheList) {
  for (int error = 1; error < 134; ++error) {
    for (auto access : {platform::FileAccess::kRead, platform::FileAccess::kWrite}) {
      const auto rule = platform::file_failure_rule(IoError::from_errno(error), access);
      EXPECT_NE(std::ranges::find(platform::kFileFailureRules, rule), platform::kFileFailureRules.end()) << error;
    }
  }
  EXPECT_EQ(platform::file_failure_rule(IoError::from_errno(ENOENT), platform::FileAccess::kRead), "file_missing");
  EXPECT_EQ(platform::file_failure_rule(IoError::from_errno(ENOENT), platform::FileAccess::kWrite),
            "file_folder_missing");
  EXPECT_EQ(platform::file_failure_rule(IoError::from_errno(EBADF), platform::FileAccess::kWrite), "file_failed");
  EXPECT_EQ(platform::file_failure_rule(IoError::permission_denied(), platform::FileAccess::kRead),
            "file_no_permission");
  EXPECT_EQ(platform::file_failure_rule(IoError::invalid_data(), platform::FileAccess::kRead), "file_failed");
}

}  // namespace
}  // namespace lorq::desktop
