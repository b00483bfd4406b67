#include "setupui/wizard_state.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace tolvo::setupui {
namespace {

// Plays the window's part: the step thread's news go through a queue and are handled on the
// test's thread, in order, as a window's message loop would.
class Driver {
 public:
  explicit Driver(const Page& page) : state(page) {}

  void start(std::vector<bool> values = {}) {
    auto steps = state.start(std::move(values));
    thread.start(
        std::move(steps), [this](std::size_t i) { push(int(i)); }, [this] { push(-1); });
  }
  // Handles news until the run has finished; gives whether the AutoDone timer was armed.
  bool finish() {
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !news.empty(); });
      const int n = news.front();
      news.pop_front();
      lock.unlock();
      if (n >= 0) {
        state.stepStarted(std::size_t(n));
        labels.push_back(state.view().stepLabel);
        continue;
      }
      return state.finished(thread.stepIdx(), thread.failed());
    }
  }

  WizardState state;
  StepThread thread;
  std::vector<std::string> labels;  // the step label after each "step i starts"

 private:
  void push(int n) {
    std::lock_guard lock(mu);
    news.push_back(n);
    cv.notify_one();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> news;
};

std::vector<Step> numbered(int count, int failing, std::vector<int>* ran) {
  std::vector<Step> steps;
  for (int i = 1; i <= count; ++i) {
    steps.push_back({"Paso " + std::to_string(i), [i, failing, ran]() -> base::Status {
                       ran->push_back(i);
                       if (i == failing) return base::fail("disco lleno");
                       return base::ok();
                     }});
  }
  return steps;
}

TEST(WizardStateTest, AFailingThirdStepOfEightEndsTheRunRedWithItsError) {
  std::vector<int> ran;
  Page page;
  page.Heading = "Instalando";
  page.DoneHead = "Instalado";
  page.Steps = [&](const std::vector<bool>&) { return numbered(8, 3, &ran); };
  Driver d(page);
  EXPECT_EQ(d.state.view().primary, "Instalar");
  EXPECT_FALSE(d.state.view().progressShown);
  EXPECT_EQ(d.state.primary(), WizardState::Action::Start);
  d.start();
  EXPECT_TRUE(d.state.running());
  EXPECT_FALSE(d.state.view().primaryEnabled);
  EXPECT_FALSE(d.state.view().cancelEnabled);
  EXPECT_TRUE(d.state.view().progressShown);
  EXPECT_EQ(d.state.view().progressMax, 8);
  EXPECT_FALSE(d.finish());

  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(d.labels, (std::vector<std::string>{"Paso 1…", "Paso 2…", "Paso 3…"}));
  const WizardView& v = d.state.view();
  EXPECT_EQ(v.log, "✓ Paso 1\r\n✓ Paso 2\r\n✗ Paso 3: disco lleno\r\n");
  EXPECT_EQ(v.stepLabel, "No se ha podido completar: disco lleno");
  EXPECT_TRUE(v.progressError);
  EXPECT_EQ(v.progressPos, 2);
  EXPECT_EQ(v.primary, "Cerrar");
  EXPECT_TRUE(v.primaryEnabled);
  EXPECT_FALSE(v.cancelShown);
  EXPECT_EQ(v.heading, "Instalando");  // the finished heading belongs to a success
  EXPECT_EQ(d.state.primary(), WizardState::Action::Close);
  const RunOutcome out = d.state.outcome();
  EXPECT_FALSE(out.succeeded);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "disco lleno");
}

TEST(WizardStateTest, ASuccessfulRunTicksEveryStepAndShowsTheFinishedTexts) {
  std::vector<int> ran;
  std::vector<bool> stepsSaw, doneSaw;
  Page page;
  page.Heading = "Instalando";
  page.Intro = "Un momento";
  page.Options = {{"Acceso directo", true}, {"Iniciar ahora", false}};
  page.Steps = [&](const std::vector<bool>& v) {
    stepsSaw = v;
    return numbered(3, 0, &ran);
  };
  page.DoneHead = "Instalado";
  page.DoneText = "Ya está";
  page.OnDone = [&](const std::vector<bool>& v) { doneSaw = v; };
  Driver d(page);
  EXPECT_EQ(d.state.values(), (std::vector<bool>{true, false}));
  d.start({false, true});
  EXPECT_FALSE(d.state.view().optionsEnabled);
  EXPECT_FALSE(d.finish());
  EXPECT_EQ(stepsSaw, (std::vector<bool>{false, true}));
  const WizardView& v = d.state.view();
  EXPECT_EQ(v.log, "✓ Paso 1\r\n✓ Paso 2\r\n✓ Paso 3\r\n");
  EXPECT_EQ(v.progressPos, 3);
  EXPECT_FALSE(v.progressError);
  EXPECT_EQ(v.stepLabel, "Completado.");
  EXPECT_EQ(v.heading, "Instalado");
  EXPECT_EQ(v.intro, "Ya está");
  EXPECT_EQ(v.primary, "Finalizar");
  EXPECT_FALSE(v.cancelShown);
  EXPECT_TRUE(doneSaw.empty());
  EXPECT_EQ(d.state.primary(), WizardState::Action::Close);
  EXPECT_EQ(doneSaw, (std::vector<bool>{false, true}));
  EXPECT_TRUE(d.state.outcome().succeeded);
  EXPECT_FALSE(d.state.outcome().error);
}

TEST(WizardStateTest, AnEmptyListFinishesAtOnceAndAutoDoneClosesThroughTheTimer) {
  int done = 0;
  Page page;
  page.Heading = "Quitando";
  page.DoneBtn = "Salir";
  page.AutoDone = true;
  page.Steps = [](const std::vector<bool>&) { return std::vector<Step>{}; };
  page.OnDone = [&](const std::vector<bool>&) { ++done; };
  Driver d(page);
  d.start();
  EXPECT_TRUE(d.finish());  // the timer is armed
  EXPECT_TRUE(d.labels.empty());
  EXPECT_EQ(d.state.view().stepLabel, "Completado.");
  EXPECT_EQ(d.state.view().log, "");
  EXPECT_EQ(d.state.view().progressMax, 0);
  EXPECT_EQ(d.state.view().primary, "Salir");
  EXPECT_EQ(d.state.view().heading, "Quitando");  // no finished heading given: unchanged
  EXPECT_EQ(d.state.timer(), WizardState::Action::Close);
  EXPECT_EQ(done, 1);
  EXPECT_TRUE(d.state.outcome().succeeded);
}

TEST(WizardStateTest, NothingClosesOrRestartsTheWindowWhileStepsRun) {
  std::mutex gate;
  gate.lock();
  Page page;
  page.Button = "Desinstalar";
  page.Steps = [&](const std::vector<bool>&) {
    return std::vector<Step>{{"Esperando", [&] {
                                std::lock_guard hold(gate);
                                return base::ok();
                              }}};
  };
  Driver d(page);
  EXPECT_EQ(d.state.view().primary, "Desinstalar");
  EXPECT_EQ(d.state.cancel(), WizardState::Action::Close);  // before the run: closes
  EXPECT_FALSE(d.state.outcome().succeeded);
  EXPECT_FALSE(d.state.outcome().error);
  d.start();
  EXPECT_EQ(d.state.cancel(), WizardState::Action::None);
  EXPECT_EQ(d.state.primary(), WizardState::Action::None);
  EXPECT_EQ(d.state.timer(), WizardState::Action::None);
  EXPECT_TRUE(d.state.start({}).empty());  // a second start builds nothing
  gate.unlock();
  d.finish();
  EXPECT_EQ(d.state.cancel(), WizardState::Action::Close);
}

}  // namespace
}  // namespace tolvo::setupui
