/*
 * Checks what two message box presenters do with a UTF-16 text and caption. The stderr one is
 * given a pipe's write end, and the test reads the UTF-8 line back from the other end; the
 * recording one keeps its boxes in memory and calls a hook.
 */
#include "platform/ui/message_box.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace kvora::platform {
namespace {

// Everything written to the pipe's write end so far.
std::string Drain(int fd) {
  std::string out;
  char buffer[4096];
  // The read end is non-blocking, so an empty pipe ends the loop with -1; a blocking one would
  // hang here while the write end is open.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  return out;
}

TEST(StderrMessageBoxPresenter, WritesCaptionColonTextInUtf8) {
  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_NONBLOCK), 0);
  StderrMessageBoxPresenter presenter(pipeFds[1]);
  presenter.ShowMessageBox(u"Porta serial ja esta em uso.", u"Aviso!");
  presenter.ShowMessageBox(u"Configuração serial incorreta", u"Erro!");
  EXPECT_EQ(Drain(pipeFds[0]),
            "Aviso!: Porta serial ja esta em uso.\n"
            "Erro!: Configura\xC3\xA7\xC3\xA3o serial incorreta\n");

  // A text longer than the presenter's buffer, with characters of every width, comes out whole.
  std::u16string longText;
  std::string want = "C: ";
  // Each round adds 1 + 2 + 3 + 4 = 10 UTF-8 bytes, 3000 in all.
  for (int k = 0; k < 300; ++k) {
    longText += u"a\u00e7\u20ac\U0001F600";
    want += "a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80";
  }
  presenter.ShowMessageBox(longText, u"C");
  EXPECT_EQ(Drain(pipeFds[0]), want + "\n");
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(RecordingMessageBoxPresenter, KeepsEachBoxAndRunsTheHookInsideTheCall) {
  RecordingMessageBoxPresenter presenter;
  std::size_t seenInside = 0;
  presenter.SetOnShow([&](const RecordingMessageBoxPresenter::Shown& box) {
    EXPECT_EQ(box.caption, u"Erro!");
    // A size of 1 here means the box was stored before the hook ran.
    seenInside = presenter.Boxes().size();
  });
  presenter.ShowMessageBox(u"Não foi possível configurar o time-out.", u"Erro!");
  EXPECT_EQ(seenInside, 1u);
  ASSERT_EQ(presenter.Boxes().size(), 1u);
  EXPECT_EQ(presenter.Boxes()[0], (RecordingMessageBoxPresenter::Shown{
                                      u"Não foi possível configurar o time-out.", u"Erro!"}));
}

}  // namespace
}  // namespace kvora::platform
