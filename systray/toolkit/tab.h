// The tab control: a GTK notebook whose pages are fixed-position containers,
// one per page item. Only the page shown is laid out, in the notebook's
// display area (the notebook less its tab strip and borders, measured).
// The tab header shown follows the page shown, also after a selection by
// replay.
//
// While recording, every selection on a created tab writes
// "<name>#<index>" (the first when the tab is created); while replaying the
// tab registers under its name and takes a page index.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "systray/toolkit/controls.h"

namespace toolkit {

class Tab : public WindowControl, public TabNotifyListener, public ReplayTarget {
 public:
  static std::shared_ptr<Tab> Make(std::string recordName);
  void Create() override;
  void OnDestroy() override;
  void Place(int x, int y, int width, int height) override;
  void SetWindow(const std::shared_ptr<ToolkitWindow>& window) override;
  std::string_view KindName() const override { return "Tab"; }

  // Appends a page; when the notebook exists, the page is made at once.
  void AddTab(std::string title, std::shared_ptr<Widget> page);
  // Shows page `index`; an index beyond the pages changes nothing.
  void SelectTab(unsigned index) override;
  bool ApplyRecordedValue(const std::string& value) override;

  unsigned CurrentIndex() const { return current_; }
  std::size_t PageCount() const { return pages_.size(); }
  // The fixed-position container of page `index` (none before Create).
  NativeHandle PageContainer(std::size_t index) const;

 private:
  struct TabPage {
    std::string title;
    std::shared_ptr<Widget> item;
    NativeHandle container = nullptr;
  };
  void InsertPage(TabPage& page);

  std::string recordName_;
  int inserted_ = 0;
  unsigned current_ = 0;
  std::vector<TabPage> pages_;
  std::weak_ptr<ToolkitWindow> pageWindow_;
  // Set while the notebook switches pages because the tab asked it to (or
  // while pages go in), so that its switch notice is not a selection.
  bool switching_ = false;
  bool creating_ = false;
};

}  // namespace toolkit
