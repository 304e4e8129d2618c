// Times the window's hide action as a user runs it: "Aktion" / "Datei -> Bild" on a chosen
// picture and file, progress window and repaints included, the save dialog answered with a
// file name. Prints one line per run: milliseconds, gauge repaints, main-window repaints.
//
//   window-bench PICTURE FILE OUTPUT [RUNS]
//   window-bench --large PICTURE FILE OUTPUT TARGET
// The second form times the steps a user waits for with a large picture, once each: opening the
// picture on page 1 (load and preview), the hide up to the save dialog, the save, opening the
// carrier on page 2, extracting the file to TARGET; then the window's peak memory. One line:
// ms ms ms ms ms MiB.
#include "Dialogs.h"
#include "Gauge.h"
#include "Protected.h"
#include "UFStatus.h"
#include "UForm.h"
#include "ui_UForm.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <cstdio>
#include <deque>
#include <string>

namespace {

using namespace quarvel;

// Answers every dialog from a list; a message means the run went wrong.
class TScriptedDialogs : public IDialogs {
public:
  std::deque<std::string> Answers;
  int Problems = 0;
  std::optional<std::string> Next() {
    if (Answers.empty())
      return std::nullopt;
    std::string answer = Answers.front();
    Answers.pop_front();
    return answer;
  }
  std::optional<std::string> Open(QWidget*, TFileDialog&) override { return Next(); }
  std::optional<std::string> Save(QWidget*, TFileDialog&) override {
    SaveAsked = Clock.elapsed();
    return Next();
  }
  QElapsedTimer Clock;
  qint64 SaveAsked = 0;
  void Report(const QString& text) {
    ++Problems;
    std::fprintf(stderr, "%s\n", qPrintable(text));
  }
  void ErrorMessage(QWidget*, const QString& text) override { Report(text); }
  void ShowMessage(QWidget*, const QString& text) override { Report(text); }
  void ShowException(QWidget*, const QString& text) override { Report(text); }
  bool Question(QWidget*, const QString& text) override {
    Report(text);
    return false;
  }
  std::shared_ptr<const protect::TSecret> Password(QWidget*, bool, const QString&) override {
    Report(QStringLiteral("unexpected password dialog"));
    return nullptr;
  }
};

class TPaintCounter : public QObject {
public:
  int Paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint)
      ++Paints;
    return false;
  }
};

} // namespace

// The peak of the process's resident memory, from the kernel's count.
long PeakMiB() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  long kib = 0;
  char line[256];
  while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr)
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
      break;
  if (status != nullptr)
    std::fclose(status);
  return kib / 1024;
}

int Large(TForm1& form, TScriptedDialogs& dialogs, char** argv) {
  dialogs.Clock.start();
  dialogs.Answers = {argv[2]};
  form.Design().BtBildDurchsuchen->click();
  const qint64 opened = dialogs.Clock.elapsed();
  dialogs.Answers = {argv[3]};
  form.Design().BtDateiDurchsuchen->click();
  const qint64 hideStart = dialogs.Clock.elapsed();
  dialogs.Answers = {argv[4]};
  form.Design().DateiBild1->trigger();
  const qint64 saved = dialogs.Clock.elapsed();
  const qint64 hide = dialogs.SaveAsked - hideStart;
  const qint64 save = saved - dialogs.SaveAsked;
  form.Design().PageControl1->setCurrentIndex(1);
  dialogs.Answers = {argv[4]};
  const qint64 page2Start = dialogs.Clock.elapsed();
  form.Design().BtBinklDDurchsuchen->click();
  const qint64 page2 = dialogs.Clock.elapsed() - page2Start;
  dialogs.Answers = {argv[5]};
  const qint64 extractStart = dialogs.Clock.elapsed();
  form.Design().BildDatei1->trigger();
  const qint64 extract = dialogs.Clock.elapsed() - extractStart;
  std::printf("%lld %lld %lld %lld %lld %ld\n", static_cast<long long>(opened), static_cast<long long>(hide),
              static_cast<long long>(save), static_cast<long long>(page2), static_cast<long long>(extract), PeakMiB());
  return dialogs.Problems == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationDisplayName(QStringLiteral("Quarvel"));
  if (argc == 6 && std::string(argv[1]) == "--large") {
    TScriptedDialogs dialogs;
    TForm1 form(dialogs);
    form.show();
    return Large(form, dialogs, argv);
  }
  if (argc < 4) {
    std::fprintf(stderr, "window-bench PICTURE FILE OUTPUT [RUNS]\n");
    return 2;
  }
  const int runs = argc > 4 ? std::atoi(argv[4]) : 5;
  TScriptedDialogs dialogs;
  TForm1 form(dialogs);
  form.show();
  dialogs.Answers = {argv[1], argv[2]};
  form.Design().BtBildDurchsuchen->click();
  form.Design().BtDateiDurchsuchen->click();

  TPaintCounter gaugePaints, windowPaints;
  form.StatusForm().Gauge()->installEventFilter(&gaugePaints);
  form.Design().StatusBarDzuB->installEventFilter(&windowPaints);
  for (int run = 0; run < runs && dialogs.Problems == 0; ++run) {
    gaugePaints.Paints = windowPaints.Paints = 0;
    dialogs.Answers = {argv[3]};
    QElapsedTimer clock;
    clock.start();
    form.Design().DateiBild1->trigger();
    std::printf("%lld %d %d\n", static_cast<long long>(clock.elapsed()), gaugePaints.Paints, windowPaints.Paints);
  }
  return dialogs.Problems == 0 ? 0 : 1;
}
