/*
 * Checks how the main task turns a step into its pipeline of stages, the weight of each stage, and
 * how it runs them. Step one (m_clientUpdate 0) updates the updater and step two (1) updates the
 * client. ScriptedMainTask records each stage it creates in `created` and takes scripted
 * `outcomes`; `realStages` lets chosen stages run for real. The plain MainTaskSpecification is
 * only inspected right after execute(), because its stages start later from the event loop. Each
 * run waits for its finished or canceled signal within a scaled timeout.
 */
#include "maintaskspecification.h"

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "prepostinstalltaskspecification.h"
#include "scriptedmaintask.h"
#include "support/sandbox.h"
#include "support/machinetime.h"
#include "updateselfunziptaskspecification.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using Stage = MainTaskSpecification::Stage;

// Gives SCOPED_TRACE a readable label, so a failure inside a per-stage loop names the stage; any
// value outside the listed cases falls through to "?".
const char *stageName(Stage stage)
{
    switch (stage) {
    case Stage::ProductIni:
        return "product ini";
    case Stage::Planning:
        return "planning";
    case Stage::Downloads:
        return "downloads";
    case Stage::PreInstall:
        return "pre-install";
    case Stage::Replacement:
        return "replacement";
    case Stage::Deletion:
        return "deletion";
    case Stage::SelfUpdate:
        return "self-update";
    case Stage::PostInstall:
        return "post-install";
    }
    return "?";
}

// One step's expected pipeline: clientUpdate selects the step, and stages lists each stage with
// its weight in the order the pipeline must hold them.
struct StepCase
{
    const char *name;
    int clientUpdate;
    std::vector<std::pair<Stage, double>> stages;
    // Step one: 0.1 + 0.05 + 0.4 + 0.1 + 0.4 + 0.1 = 1.15; step two: 0.1 + 0.05 + 0.4 + 0.1 + 0.4
    // + 0.05 + 0.1 = 1.2.
    double peakProgress; // the sum of the stage weights
    QString startMessage;
};

// The two steps share the first four stages and post-install; step one has the self-update where
// step two has the replacement followed by the deletion.
const StepCase kSteps[] = {
    {"step one",
     0,
     {{Stage::ProductIni, 0.1},
      {Stage::Planning, 0.05},
      {Stage::Downloads, 0.4},
      {Stage::PreInstall, 0.1},
      {Stage::SelfUpdate, 0.4},
      {Stage::PostInstall, 0.1}},
     1.15,
     "Starting update process for updater"},
    {"step two",
     1,
     {{Stage::ProductIni, 0.1},
      {Stage::Planning, 0.05},
      {Stage::Downloads, 0.4},
      {Stage::PreInstall, 0.1},
      {Stage::Replacement, 0.4},
      {Stage::Deletion, 0.05},
      {Stage::PostInstall, 0.1}},
     1.2,
     "Starting update process for client"},
};

} // namespace

TEST(MainTaskSpecification, RunsEachStepsStagesInOrderUpToItsFinalProgress)
{
    for (const StepCase &c : kSteps) {
        SCOPED_TRACE(c.name);
        Configuration config;
        config.m_clientUpdate = c.clientUpdate;

        // The static pipeline is compared first, so a wrong stage list is reported before any task
        // runs.
        const auto pipeline = MainTaskSpecification::pipeline(c.clientUpdate);
        ASSERT_EQ(pipeline.size(), int(c.stages.size()));
        for (int i = 0; i < pipeline.size(); ++i) {
            SCOPED_TRACE(stageName(c.stages[i].first));
            EXPECT_EQ(pipeline[i].stage, c.stages[i].first);
            EXPECT_DOUBLE_EQ(pipeline[i].weight, c.stages[i].second);
        }

        ScriptedMainTask task(nullptr, &config, nullptr, 1.0);
        QSignalSpy messages(&task, &TaskSpecification::message);
        QSignalSpy finished(&task, &TaskSpecification::finished);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        QSignalSpy progress(&task, &TaskSpecification::updateProgress);
        task.execute();
        // The count is checked before waiting because the signal may already have been emitted by
        // the time execute() returns; wait() only catches signals that arrive after it is called.
        ASSERT_TRUE(finished.count() == 1 || finished.wait(scaledMs(5000)));

        EXPECT_EQ(canceled.count(), 0);
        EXPECT_EQ(task.state(), TASK_FINISHED);
        // The stages' weights add up to more than the main task's own weight: the relayed progress climbs
        // to their sum, and the finish then reports the weight itself.
        ASSERT_GE(progress.count(), 2);
        // The update before the last one carries the peak, the sum of the stage weights, for
        // example 1.15 for step one; the last update is the main task's own weight of 1.0.
        EXPECT_NEAR(progress.at(progress.count() - 2).first().toDouble(), c.peakProgress, 1e-9);
        EXPECT_EQ(progress.last().first().toDouble(), 1.0);
        ASSERT_GE(messages.count(), 1);
        EXPECT_EQ(messages.first().first().toString(), c.startMessage);
        ASSERT_EQ(task.created.size(), int(c.stages.size()));
        for (int i = 0; i < task.created.size(); ++i) {
            SCOPED_TRACE(stageName(c.stages[i].first));
            EXPECT_EQ(task.created[i].stage, c.stages[i].first);
            EXPECT_DOUBLE_EQ(task.created[i].weight, c.stages[i].second);
            // Every stage must be a child of the main task and must run exactly once.
            EXPECT_EQ(task.created[i].task->parent(), &task);
            EXPECT_EQ(task.created[i].task->executeCount, 1);
        }
    }
}

TEST(MainTaskSpecification, AFailingStageStopsThePipeline)
{
    struct Case
    {
        const char *name;
        Stage failing;
        ScriptedTask::Outcome outcome;
        int endState;
    };
    // Both an error and a cancel end in the canceled signal, so only the state tells TASK_ERROR
    // apart from TASK_CANCELED.
    const Case cases[] = {
        {"planning ends in error", Stage::Planning, ScriptedTask::Fail, TASK_ERROR},
        {"product ini cancelled", Stage::ProductIni, ScriptedTask::Cancel, TASK_CANCELED},
        {"replacement ends in error", Stage::Replacement, ScriptedTask::Fail, TASK_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Configuration config;
        config.m_clientUpdate = 1;
        ScriptedMainTask task(nullptr, &config, nullptr, 1.0);
        task.outcomes[c.failing] = c.outcome;
        QSignalSpy finished(&task, &TaskSpecification::finished);
        QSignalSpy canceled(&task, &TaskSpecification::canceled);
        task.execute();
        ASSERT_TRUE(canceled.count() == 1 || canceled.wait(scaledMs(5000)));

        EXPECT_EQ(finished.count(), 0);
        EXPECT_EQ(task.state(), c.endState);
        // The stages up to and including the failing one ran once and every later one never ran;
        // with Planning failing, ProductIni and Planning count 1 and Downloads onwards count 0.
        bool afterFailure = false;
        for (const auto &created : task.created) {
            SCOPED_TRACE(stageName(created.stage));
            EXPECT_EQ(created.task->executeCount, afterFailure ? 0 : 1);
            afterFailure = afterFailure || created.stage == c.failing;
        }
    }
}

TEST(MainTaskSpecification, ResetEmptiesThePlanAndTheNextRunBuildsAFreshPipeline)
{
    Configuration config;
    config.m_clientUpdate = 0;
    ScriptedMainTask task(nullptr, &config, nullptr, 1.0);
    QSignalSpy finished(&task, &TaskSpecification::finished);
    task.execute();
    ASSERT_TRUE(finished.count() == 1 || finished.wait(scaledMs(5000)));
    // Entries are put into the plan after the run, so the test can show that reset() clears data
    // it did not build itself.
    task.updateData.downloads.append({"bin", "update", "00", 1});
    task.updateData.postInstall.append({"post.sh", {}, true});

    task.reset();
    EXPECT_TRUE(task.allTasks().isEmpty());
    EXPECT_EQ(task.state(), TASK_IDLE);
    EXPECT_EQ(task.progress(), 0.0);
    EXPECT_TRUE(task.updateData.downloads.isEmpty());
    EXPECT_TRUE(task.updateData.postInstall.isEmpty());

    // Clearing the record of the first run lets the second run's count of 6, the stages of step
    // one, stand on its own.
    task.created.clear();
    QSignalSpy progress(&task, &TaskSpecification::updateProgress);
    task.execute();
    ASSERT_TRUE(finished.count() == 2 || finished.wait(scaledMs(5000)));
    EXPECT_EQ(task.created.size(), 6);
    EXPECT_EQ(task.allTasks().size(), 6);
    ASSERT_GE(progress.count(), 2);
    // A fresh pipeline climbs to the same peak of 1.15, which shows that no stage or progress from
    // the first run is carried over.
    EXPECT_NEAR(progress.at(progress.count() - 2).first().toDouble(), 1.15, 1e-9);
}

TEST(MainTaskSpecification, StepTwoReplacesAndDeletesThroughTheFileListTasks)
{
    Configuration config;
    config.m_clientUpdate = 1;
    MainTaskSpecification task(nullptr, &config, nullptr, 1.0);
    // Inspecting the tasks here depends on execute() building the pipeline at once and starting no
    // stage synchronously.
    task.execute(); // the stages start from the event loop, so the pipeline can be looked at first

    const FileReplaceListTaskSpecification *replace = nullptr;
    const FileDeleteListTaskSpecification *deletions = nullptr;
    int replaceIndex = -1;
    int deleteIndex = -1;
    for (int i = 0; i < task.allTasks().size(); ++i) {
        TaskSpecification *t = task.allTasks()[i];
        EXPECT_EQ(t->parent(), &task);
        if (auto *r = qobject_cast<FileReplaceListTaskSpecification *>(t)) {
            replace = r;
            replaceIndex = i;
        } else if (auto *d = qobject_cast<FileDeleteListTaskSpecification *>(t)) {
            deletions = d;
            deleteIndex = i;
        }
    }
    ASSERT_NE(replace, nullptr);
    ASSERT_NE(deletions, nullptr);
    // The deletion must follow the replacement directly, with nothing between them.
    EXPECT_EQ(deleteIndex, replaceIndex + 1);
    EXPECT_DOUBLE_EQ(replace->weight(), 0.4);
    EXPECT_DOUBLE_EQ(deletions->weight(), 0.05);

    Configuration stepOne;
    stepOne.m_clientUpdate = 0;
    MainTaskSpecification selfUpdate(nullptr, &stepOne, nullptr, 1.0);
    selfUpdate.execute();
    // Step one assembles the new updater instead, right after the downloads (and their pre-install commands).
    int downloadsIndex = -1;
    int assembleIndex = -1;
    for (int i = 0; i < selfUpdate.allTasks().size(); ++i) {
        TaskSpecification *t = selfUpdate.allTasks()[i];
        // Step one must build neither of step two's file-list tasks.
        EXPECT_EQ(qobject_cast<FileReplaceListTaskSpecification *>(t), nullptr);
        EXPECT_EQ(qobject_cast<FileDeleteListTaskSpecification *>(t), nullptr);
        if (qobject_cast<DownloadFileListTaskSpecification *>(t))
            downloadsIndex = i;
        if (qobject_cast<UpdateSelfUnzipTaskSpecification *>(t)) {
            // The index is still -1 only on the first match, so a second assembling task fails the
            // test.
            EXPECT_EQ(assembleIndex, -1);
            assembleIndex = i;
            EXPECT_DOUBLE_EQ(t->weight(), 0.4);
            EXPECT_EQ(t->parent(), &selfUpdate);
        }
    }
    ASSERT_NE(downloadsIndex, -1);
    // The assembly comes after the downloads, since it needs the downloaded files.
    EXPECT_GT(assembleIndex, downloadsIndex);
}

TEST(MainTaskSpecification, BothStepsRunThePreAndPostInstallCommandsAroundTheirFileWork)
{
    for (int step : {0, 1}) {
        SCOPED_TRACE(step);
        Configuration config;
        config.m_clientUpdate = step;
        MainTaskSpecification task(nullptr, &config, nullptr, 1.0);
        task.execute(); // the stages start from the event loop, so the pipeline can be looked at first

        const QList<TaskSpecification *> &stages = task.allTasks();
        ASSERT_GE(stages.size(), 5);
        // Index 3 is the pre-install stage in both steps because both begin with the product ini,
        // planning and downloads; the post-install is the last stage in both.
        auto *pre = qobject_cast<PrePostInstallListTaskSpecification *>(stages[3]);
        auto *post = qobject_cast<PrePostInstallListTaskSpecification *>(stages.last());
        ASSERT_NE(pre, nullptr);
        ASSERT_NE(post, nullptr);
        EXPECT_DOUBLE_EQ(pre->weight(), 0.1);
        EXPECT_DOUBLE_EQ(post->weight(), 0.1);
        int lists = 0;
        for (TaskSpecification *t : stages)
            lists += qobject_cast<PrePostInstallListTaskSpecification *>(t) != nullptr;
        // Exactly two command lists, so no other stage is a pre- or post-install list.
        EXPECT_EQ(lists, 2);
    }
}

TEST(MainTaskSpecification, AFailingRequiredPreInstallCommandCancelsTheUpdateBeforeTheReplacement)
{
    for (bool required : {true, false}) {
        SCOPED_TRACE(required ? "required" : "optional");
        Sandbox box;
        Configuration config;
        config.m_clientUpdate = 1;
        config.m_tempDir = box.path("session");
        // The script always exits with code 1, so the pre-install command fails on every run.
        ASSERT_TRUE(Sandbox::writeFile(config.m_tempDir + "/check.sh", "#!/bin/sh\nexit 1\n"));
        ScriptedMainTask task(nullptr, &config, nullptr, 1.0);
        // Only the pre-install runs for real; every other stage stays scripted, so a replacement
        // can be counted without touching files.
        task.realStages = {Stage::PreInstall};
        // What planning would have put into the plan.
        task.updateData.preInstall.append({"check.sh", {}, required});
        QSignalSpy messages(&task, &TaskSpecification::message);
        task.execute();
        // The longer timeout allows for starting a real process.
        ASSERT_TRUE(waitForTaskEnd(&task, 30000));

        EXPECT_EQ(task.state(), required ? TASK_CANCELED : TASK_FINISHED);
        // A required failure cancels before the replacement runs, while an optional one is only
        // reported and the update goes on to finish.
        EXPECT_EQ(task.stage(Stage::Replacement)->executeCount, required ? 0 : 1);
        QStringList texts;
        for (const QList<QVariant> &m : messages)
            texts << m.first().toString();
        // In both cases the failure is reported with the script's name and its exit code.
        EXPECT_TRUE(texts.contains("Failed to complete check.sh, exit code: 1")) << texts.join(" | ").toStdString();
    }
}
