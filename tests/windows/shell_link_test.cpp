// The desktop and Start-menu shortcuts of the Windows program, read back through the Shell's own
// link object.
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/desktop_shortcut.h"
#include "support/test_files.h"

namespace corvana::platform {
namespace {

namespace fs = std::filesystem;

struct LinkFields {
  std::wstring target, arguments, folder, icon, description;
  int icon_index = -1;
};

// What a .lnk file says, as the Shell reads it (on a thread with COM of its own).
LinkFields read_link(const fs::path& file) {
  LinkFields out;
  std::thread reader([&] {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    IShellLinkW* link = nullptr;
    IPersistFile* persist = nullptr;
    ASSERT_TRUE(SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                             reinterpret_cast<void**>(&link))));
    ASSERT_TRUE(SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist))));
    EXPECT_TRUE(SUCCEEDED(persist->Load(file.c_str(), STGM_READ)));
    wchar_t text[2048];
    // The target as the Shell opens it: the item list the link holds.
    PIDLIST_ABSOLUTE items = nullptr;
    if (SUCCEEDED(link->GetIDList(&items)) && items != nullptr) {
      if (::SHGetPathFromIDListW(items, text)) out.target = text;
      ::CoTaskMemFree(items);
    }
    if (SUCCEEDED(link->GetArguments(text, 2048))) out.arguments = text;
    if (SUCCEEDED(link->GetWorkingDirectory(text, 2048))) out.folder = text;
    if (SUCCEEDED(link->GetDescription(text, 2048))) out.description = text;
    if (SUCCEEDED(link->GetIconLocation(text, 2048, &out.icon_index))) out.icon = text;
    persist->Release();
    link->Release();
    ::CoUninitialize();
  });
  reader.join();
  return out;
}

TEST(ShellLink, BothShortcutsPointAtTheProgramWhateverItsPathHolds) {
  test_files::TempDir dir("corvana-links");
  // A typographic apostrophe, a plain one and Vietnamese letters: none of them may end or change a path.
  const fs::path folder = dir.path() / L"Team\u2019s Tools 'Tiếng Việt'";
  const fs::path program = folder / L"Corvana.exe";
  test_files::write_file(program, "program");
  const ShortcutFolders folders{dir.path() / L"Start Menu" / L"Programs", dir.path() / L"Bàn làm việc"};

  for (int round = 0; round < 2; ++round) {  // the second call replaces the first with the same
    SCOPED_TRACE(round);
    auto written = write_desktop_shortcuts(program, folders);
    ASSERT_TRUE(written) << written.error().text;
    for (const fs::path& where : {folders.desktop, folders.applications}) {
      SCOPED_TRACE(where.string());
      const LinkFields link = read_link(where / L"Corvana.lnk");
      EXPECT_EQ(link.target, program.native());
      EXPECT_EQ(link.arguments, L"");
      EXPECT_EQ(link.folder, folder.native());
      EXPECT_EQ(link.icon, program.native());
      EXPECT_EQ(link.icon_index, 0);
      EXPECT_EQ(link.description, L"Corvana - Phien dich cuoc hop AI");
      // Only the link: no temporary is left beside it.
      EXPECT_EQ(std::distance(fs::directory_iterator(where), fs::directory_iterator()), 1);
    }
  }
}

TEST(ShellLink, AFolderThatCannotBeMadeFailsWithTheSystemsText) {
  test_files::TempDir dir("corvana-links");
  test_files::write_file(dir / "blocker", "a file where a folder should be");
  const fs::path program = dir / "Corvana.exe";
  test_files::write_file(program, "program");
  auto written = write_desktop_shortcuts(program, {dir / "menu", dir / "blocker" / "Desktop"});
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().text.empty());
  EXPECT_FALSE(fs::exists(dir / "menu" / "Corvana.lnk"));  // the desktop goes first and failed
}

TEST(ShellLink, UserFoldersAreTheShellsKnownFolders) {
  auto folders = user_shortcut_folders();
  ASSERT_TRUE(folders) << folders.error().text;
  EXPECT_TRUE(folders->desktop.is_absolute());
  EXPECT_TRUE(folders->applications.is_absolute());
  EXPECT_NE(folders->desktop, folders->applications);
}

}  // namespace
}  // namespace corvana::platform
