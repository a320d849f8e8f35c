#pragma once
// VLogPages: the log's pages of the "Monitor" realm: "LogList", the list of log files with
// the log settings, and "Log/<name>", one log file shown through a filter, sent in pieces as
// it is read (the continuation state is the file offset). Made, registered and removed on the
// main thread; called on HTTP session threads, through the log's own locked interface.

#include <cstdint>
#include <optional>
#include <string_view>

#include "web/VWebProcessor.h"

class VConcreteLog;

class VLogPages : public VWebProcessor {
 public:
  // `log` must outlive the object.
  explicit VLogPages(VConcreteLog& log);
  ~VLogPages() override;  // leaves the page registry when still in it
  VLogPages(const VLogPages&) = delete;
  VLogPages& operator=(const VLogPages&) = delete;

  // Enters the pages into WebMonitorProcessors when it exists; close() takes them out again.
  void init();
  void close();

  std::optional<VTemplate> webSettings(bool hasParameters, VWebStream& stream,
                                       std::string_view document,
                                       std::uint32_t* continueData) override;

 private:
  std::optional<VTemplate> logListPage(bool hasParameters, VWebStream& stream);
  std::optional<VTemplate> logPageHead(bool hasParameters, VWebStream& stream,
                                       std::string_view name);
  std::optional<VTemplate> logPagePiece(bool hasParameters, VWebStream& stream,
                                        std::string_view name, std::uint32_t& offset);

  VConcreteLog& log_;
  bool registered_ = false;  // main thread only
};
