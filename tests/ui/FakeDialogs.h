// File dialogs answered from a queue, and every message the windows show, recorded.
#pragma once

#include "Dialogs.h"
#include "Protected.h"

#include <QStringList>
#include <QtTest>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::test {

using TAnswer = std::function<std::optional<std::string>()>;

// Answers file dialogs from a queue and records every message the window shows.
class TFakeDialogs : public IDialogs {
public:
  std::deque<TAnswer> Answers;
  QStringList Errors, Messages, Exceptions, Questions;
  std::deque<bool> Replies;                         // answers to questions, "Nein" when none is left
  std::deque<std::optional<std::string>> Passwords; // answers to the password dialog; cancelled when none is left
  std::vector<bool> PasswordsAskedTwice;
  QStringList PasswordAbouts; // what each password dialog said above its fields
  std::vector<std::string> Filters;
  std::vector<std::string> DefaultExts;
  std::vector<std::string> FileNames, Folders; // what each dialog was opened with

  void Answer(const std::optional<std::string>& name) {
    Answers.push_back([name] { return name; });
  }
  std::optional<std::string> Next(TFileDialog& dialog) {
    Filters.push_back(dialog.Filter);
    DefaultExts.push_back(dialog.DefaultExt);
    FileNames.push_back(dialog.FileName);
    Folders.push_back(dialog.Folder);
    if (Answers.empty()) {
      QTest::qFail("a file dialog opened that the test did not expect", __FILE__, __LINE__);
      return std::nullopt;
    }
    const TAnswer answer = Answers.front();
    Answers.pop_front();
    return answer();
  }
  std::optional<std::string> Open(QWidget*, TFileDialog& dialog) override { return Next(dialog); }
  std::optional<std::string> Save(QWidget*, TFileDialog& dialog) override { return Next(dialog); }
  void ErrorMessage(QWidget*, const QString& text) override { Errors << text; }
  void ShowMessage(QWidget*, const QString& text) override { Messages << text; }
  void ShowException(QWidget*, const QString& text) override { Exceptions << text; }
  bool Question(QWidget*, const QString& text) override {
    Questions << text;
    if (Replies.empty())
      return false;
    const bool reply = Replies.front();
    Replies.pop_front();
    return reply;
  }
  std::shared_ptr<const protect::TSecret> Password(QWidget*, bool twice, const QString& about) override {
    PasswordsAskedTwice.push_back(twice);
    PasswordAbouts << about;
    if (Passwords.empty() || !Passwords.front()) {
      if (!Passwords.empty())
        Passwords.pop_front();
      return nullptr;
    }
    const std::string password = *Passwords.front();
    Passwords.pop_front();
    return std::make_shared<const protect::TSecret>(password);
  }
  int Shown() const { return static_cast<int>(Errors.size() + Messages.size() + Exceptions.size()); }
};

} // namespace quarvel::test
