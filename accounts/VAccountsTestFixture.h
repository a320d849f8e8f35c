#pragma once
// Test fixture of the accounts layer: a fresh base directory with the layer started in it
// ("example.com" is the main domain), fixed address hooks instead of DNS, and a log that keeps
// the lines written while the test runs. For the accounts tests only.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/VAccount.h"
#include "accounts/VDomain.h"
#include "core/VLog.h"
#include "tests/support/VTempBase.h"

// Keeps every line: its source, line name, level, format and the texts of its arguments.
class VCapturingLog : public VLog {
 public:
  struct Line {
    std::string source;
    std::string lineName;
    int level;
    std::string format;
    std::vector<std::string> texts;  // the text arguments
  };

  void log(const char* source, const char* lineName, int level, std::string_view format,
           std::span<const VLogArg> args) override {
    Line line{source != nullptr ? source : "",
              lineName != nullptr ? lineName : "",
              level,
              std::string(format),
              {}};
    for (const VLogArg& arg : args) {
      if (!arg.isNumber()) {
        line.texts.emplace_back(arg.asText());
      }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back(std::move(line));
  }

  std::vector<Line> lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  bool hasFormat(std::string_view format) const {
    for (const Line& line : lines()) {
      if (line.format == format) {
        return true;
      }
    }
    return false;
  }
  // Whether `text` appears in any format or text argument.
  bool mentions(std::string_view text) const {
    for (const Line& line : lines()) {
      if (line.format.find(text) != std::string::npos) {
        return true;
      }
      for (const std::string& arg : line.texts) {
        if (arg.find(text) != std::string::npos) {
          return true;
        }
      }
    }
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

class VAccountsTest : public ::testing::Test {
 protected:
  // Addresses of the fake resolver: name -> addresses (host order).
  static std::map<std::string, std::vector<std::uint32_t>>& resolverTable() {
    static std::map<std::string, std::vector<std::uint32_t>> table;
    return table;
  }
  static constexpr std::uint32_t kMainAddress = 0x0a000001;  // 10.0.0.1

  void SetUp() override {
    SystemLog.store(&log_);
    VDomain::SetAddressHooks(VDomain::AddressHooks{
        [](std::string_view name) -> VResult<std::vector<std::uint32_t>> {
          auto it = resolverTable().find(std::string(name));
          if (it == resolverTable().end()) {
            return VStatus::Error("no such host");
          }
          return it->second;
        },
        [](const VIPAddress& address) { return address == VIPAddress::FromIPv4(kMainAddress); },
        [](const VIPAddress&) { return true; }});
    ASSERT_TRUE(VAccount::Init(base_.string(), "example.com").ok());
  }

  void TearDown() override {
    VAccount::Close();
    VDomain::SetAddressHooks({});
    resolverTable().clear();
    SystemLog.store(nullptr);
  }

  // The main domain's account entry of `name` with the extension.
  std::string mainEntry(std::string_view name, std::string_view type = "macnt") const {
    return base_.file("Accounts/" + std::string(name) + "." + std::string(type));
  }

  // Makes `name` an account of the main domain that logs in with `password`, and opens it.
  VAccountHandle createAccountWithPassword(std::string_view name, std::string_view password) {
    EXPECT_TRUE(VDomain::MainDomain()->createAccount(name, VAccount::FolderAccountExtension).ok());
    VAccountHandle account = open(name);
    if (account) {
      EXPECT_TRUE(account->modifyOptions([&](VSettings& settings) {
        settings.addString("YES", VAccount::keyUseAppPassword);
        settings.addString(std::string(password), VAccount::keyPassword);
      }));
    }
    return account;
  }

  VAccountHandle open(std::string_view login) {
    VResult<VAccountHandle> opened = VDomain::OpenAccount(login, nullptr);
    EXPECT_TRUE(opened.ok()) << login << ": " << opened.status().text();
    return opened.ok() ? std::move(opened.value()) : VAccountHandle();
  }

  VTempBase base_;
  VCapturingLog log_;
};
