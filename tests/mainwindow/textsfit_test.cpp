// No caption, title, option or row is cut short in any window at the layouts' sizes, in every
// state that changes what the windows show.

#include <QComboBox>
#include <QListWidget>
#include <QRadioButton>

#include "boxlink_fixture.h"
#include "controls/led8h.h"
#include "controls/mselect.h"
#include "support/cuttexts.h"

namespace boxlinktest {
namespace {

using Cut = std::vector<std::string>;

class TextsFit : public BoxLinkFixture {};

TEST_F(TextsFit, InEveryWindowAndMode) {
    mainwindow::main& w = open();
    EXPECT_EQ(testsupport::cutTexts(w), Cut{}) << "compact, as opened";
    w._ViewAdvanced_Action();
    settle();
    EXPECT_EQ(testsupport::cutTexts(w), Cut{}) << "advanced, as opened";
    // Each mode with each direction: the description, the second mode's caption, the RS-422
    // group's title and which of its selectors show all change with them.
    for (int mode = 0; mode < 3; ++mode) {
        for (int direction = 0; direction < 2; ++direction) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", direction " +
                         std::to_string(direction));
            w.Mode[mode]->click();
            w.rs422dir->Cb1->setCurrentIndex(direction);
            settle();
            EXPECT_EQ(testsupport::cutTexts(w), Cut{});
        }
    }
    w.gpout->display(0xFF);
    w.gpin->display(0xAA);
    w.updpoz("23:59:59:24");
    EXPECT_EQ(testsupport::cutTexts(w), Cut{}) << "lamps and position";
    for (const auto shown : {quorel::DownloadShown::Stalled, quorel::DownloadShown::Unfinished}) {
        w.setDownloadShown(shown);
        EXPECT_EQ(testsupport::cutTexts(w), Cut{}) << w.dlbox->title().toStdString();
    }

    EXPECT_EQ(testsupport::cutTexts(keybd::instance()), Cut{}) << "keypad";
    EXPECT_EQ(testsupport::cutTexts(midiio::instance()), Cut{}) << "ports window";
    EXPECT_EQ(testsupport::cutTexts(trackarmf::instance()), Cut{}) << "track-arm window";
}

} // namespace
} // namespace boxlinktest
