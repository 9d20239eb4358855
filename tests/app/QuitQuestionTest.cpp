// The close question with the store behind it: messages that neither the log nor the
// queue file took are named before Yes; Cancel keeps them, Yes tries once more and says
// what is lost.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "HomeFolder.h"
#include "MainTestKit.h"
#include "ScriptedPrompts.h"
#include "app/DataModule.h"
#include "engine/foundation/ORQFile.h"
#include "platform/AudioSource.h"

using namespace tilo;

namespace {

// Each test gets its own home folder, prompts that answer from a script, and a data module with a
// main window over it, and the store is already opened when the test body runs.
struct QuitQuestion : testing::Test {
    tilo_test::THomeFolder Folder;
    tilo_test::TScriptedPrompts Prompts;
    std::unique_ptr<TDataModule1> Module;
    std::unique_ptr<TfrmMain> W;

    void SetUp() override {
        Folder.Enter();
        Folder.Defaults(tilo_test::OneStationFile, "GALE\r\n");
        Module = std::make_unique<TDataModule1>();
        W = std::make_unique<TfrmMain>();
        // The window holds the module by raw pointer, so TearDown resets the window before the
        // module.
        W->DataModule1 = Module.get();
        // Whenever the window asks for an audio source it gets a tilo_test::TNoDevice.
        W->AudioSourceFactory = [] { return std::unique_ptr<TAudioSource>(new tilo_test::TNoDevice); };
        // The handler is called directly so the store is open before any message arrives, without
        // waiting for the window's timer.
        W->TimOpenDBTimer();
    }
    void TearDown() override {
        // The fault hook is cleared first, so the file calls made while the window and module are
        // torn down are not failed.
        orq::SetFileFaultHook(nullptr);
        // The module's two callbacks are emptied before the window goes, because the module
        // outlives the window by one line.
        Module->FOnMessage = nullptr;
        Module->FOnStationText = nullptr;
        W.reset();
        Module.reset();
        ::rmdir("TILO_QUEUE.TXT");
        Folder.Leave();
    }
    // Builds a three-line ZCZC / body / NNNN text for header "EA" + Serial and hands it to the
    // window as one decoded message.
    void Decoded(const std::string& Serial) {
        const std::string text = "2026-03-16 10:20:30> ZCZC EA" + Serial + "\r\n2026-03-16 10:20:31> EQUATOR EAST\r\n" +
                                 "2026-03-16 10:20:32> NNNN\r\n";
        W->AddLogRecord('E', "A", tilo_test::Utc(2026, 3, 16, 10, 20, 33), Serial, text, 518, 90);
    }
    int LogLines(const std::string& Part) const {
        int n = 0;
        // Each comparison adds 1 when Part is in the line and 0 otherwise, so n counts matching
        // lines, not matches.
        for (int i = 0; i < W->meSysLogLineCount(); ++i) n += W->meSysLogLine(i).find(Part) != std::string::npos;
        return n;
    }
};

TEST_F(QuitQuestion, MessagesNeitherStoredNorQueuedAreNamedBeforeYesAndSaidLostAfterIt) {
    // The disk takes nothing: the log's writes fail, and a folder stands where the
    // queue file would be written.
    orq::SetFileFaultHook([](orq::TORQFileCall Call, const std::string& File) {
        // Only writes to a file whose name contains TILO_DB.ORQ fail, with ENOSPC. Every other
        // call returns 0 and goes ahead.
        return Call == orq::TORQFileCall::Write && File.find("TILO_DB.ORQ") != std::string::npos ? ENOSPC : 0;
    });
    // A directory under the queue file's name makes writing that file fail too. TearDown removes
    // it again.
    ASSERT_EQ(::mkdir("TILO_QUEUE.TXT", 0700), 0);
    testing::internal::CaptureStderr();
    Decoded("01");
    Decoded("02");
    // The prompts take these answers in order: the first close is cancelled, the second is
    // confirmed.
    Prompts.Answers = {mrCancel, mrYes};
    // Cancel refuses the close, and both messages stay held for the next try.
    EXPECT_FALSE(W->FormCloseQuery(true));
    EXPECT_TRUE(W->FormCloseQuery(true));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string question = "2 received messages could be neither stored nor written to TILO_QUEUE.TXT so far. "
                                 "Quitting tries once more; what still cannot be kept is lost to the log and goes "
                                 "whole to standard error.\r\rQuit Tilo ?";
    ASSERT_EQ(Prompts.Log.size(), 2u);
    EXPECT_EQ(Prompts.Log[0].Text, question);
    // After the Cancel both messages are still counted, so the second question names the same 2.
    EXPECT_EQ(Prompts.Log[1].Text, question);
    EXPECT_EQ(W->MessagesLostAtStop(), 2);
    EXPECT_EQ(LogLines("Database: 2 messages could be neither stored in TILO_DB.ORQ nor written to TILO_QUEUE.TXT "
                       "at the stop"),
              1);
    // After Yes every message that is still not kept goes whole to standard error, so both headers
    // appear there.
    EXPECT_NE(err.find("tilo: 2 messages could be neither stored in "), std::string::npos) << err;
    EXPECT_NE(err.find("ZCZC EA01"), std::string::npos) << err;
    EXPECT_NE(err.find("ZCZC EA02"), std::string::npos) << err;
}

// Here no directory is in the way, so the message that the log could not store does reach the
// queue file, and nothing counts as lost.
TEST_F(QuitQuestion, WithEveryMessageKeptTheQuestionIsTheUsualOne) {
    orq::SetFileFaultHook([](orq::TORQFileCall Call, const std::string& File) {
        return Call == orq::TORQFileCall::Write && File.find("TILO_DB.ORQ") != std::string::npos ? ENOSPC : 0;
    });
    testing::internal::CaptureStderr();
    Decoded("01");  // not stored, but in the queue file
    Prompts.Answers = {mrYes};
    EXPECT_TRUE(W->FormCloseQuery(true));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(Prompts.Log.size(), 1u);
    EXPECT_EQ(Prompts.Log[0].Text, "Quit Tilo ?");
    EXPECT_EQ(W->MessagesLostAtStop(), 0);
    EXPECT_NE(err.find("they wait in TILO_QUEUE.TXT"), std::string::npos) << err;
    EXPECT_NE(tilo_test::ReadAll("TILO_QUEUE.TXT").find("ZCZC EA01"), std::string::npos);
}

}  // namespace
