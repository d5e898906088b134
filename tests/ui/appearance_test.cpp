#include "ui/appearance.h"

#include <gtest/gtest.h>

#include <string>

namespace korva {
namespace {

// A rectangle as "left,top widthxheight".
std::string rect(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
           std::to_string(r.bottom - r.top);
}
std::string rect(int left, int top, int width, int height) { return rect(RECT{left, top, left + width, top + height}); }

// WCAG 2.1's own figures: black on white 21:1, a colour on itself 1:1, and
// the grey #767676 on white just above 4.5:1.
TEST(Contrast, FollowsTheRelativeLuminanceOfWcag21) {
    EXPECT_DOUBLE_EQ(relativeLuminance(RGB(0, 0, 0)), 0.0);
    EXPECT_DOUBLE_EQ(relativeLuminance(RGB(255, 255, 255)), 1.0);
    EXPECT_NEAR(contrastRatio(RGB(0, 0, 0), RGB(255, 255, 255)), 21.0, 1e-9);
    EXPECT_NEAR(contrastRatio(RGB(255, 255, 255), RGB(0, 0, 0)), 21.0, 1e-9);
    EXPECT_DOUBLE_EQ(contrastRatio(RGB(54, 211, 153), RGB(54, 211, 153)), 1.0);
    EXPECT_NEAR(contrastRatio(RGB(0x76, 0x76, 0x76), RGB(255, 255, 255)), 4.54, 0.01);
    // Green weighs most, blue least.
    EXPECT_GT(relativeLuminance(RGB(0, 128, 0)), relativeLuminance(RGB(128, 0, 0)));
    EXPECT_GT(relativeLuminance(RGB(128, 0, 0)), relativeLuminance(RGB(0, 0, 128)));
}

// The bar's end can be seen: the unfilled track stands out from the
// background as a control's part must (3:1), and the text and fill as before.
TEST(Contrast, TheTrackStandsOutFromTheBackground) {
    EXPECT_GE(contrastRatio(trackColor, backgroundColor), 3.0);
    EXPECT_GE(contrastRatio(accentColor, backgroundColor), 3.0);
    EXPECT_GE(contrastRatio(textColor, backgroundColor), 4.5);
}

TEST(Palette, OwnColoursUnlessHighContrastThenTheSystemsPairs) {
    const SystemColors black{RGB(0, 0, 0), RGB(255, 255, 255), RGB(26, 235, 255)};
    const SystemColors white{RGB(255, 255, 255), RGB(0, 0, 0), RGB(55, 0, 110)};

    for (const SystemColors& system : {black, white}) {
        Palette own = paletteFor(false, system);
        EXPECT_EQ(own.background, RGB(7, 17, 31));
        EXPECT_EQ(own.text, RGB(231, 240, 241));
        EXPECT_EQ(own.fill, RGB(54, 211, 153));
        EXPECT_EQ(own.track, trackColor);
        EXPECT_FALSE(own.trackBorder);

        Palette contrast = paletteFor(true, system);
        EXPECT_EQ(contrast.background, system.window);
        EXPECT_EQ(contrast.text, system.windowText);
        EXPECT_EQ(contrast.fill, system.highlight);
        EXPECT_EQ(contrast.track, system.window);
        ASSERT_TRUE(contrast.trackBorder);
        EXPECT_EQ(*contrast.trackBorder, system.windowText);
    }
    EXPECT_NE(paletteFor(true, black), paletteFor(true, white));
}

// At 96 dpi exactly the window as laid out; at other scalings every figure
// scaled by dpi/96, rounded as MulDiv rounds.
TEST(Layout, ScalesEveryFigureFromItsSizeAt96Dpi) {
    Layout at96 = layoutAt(96);
    EXPECT_EQ(at96.windowWidth, 620);
    EXPECT_EQ(at96.windowHeight, 300);
    EXPECT_EQ(rect(at96.title), rect(42, 28, 530, 34));
    EXPECT_EQ(rect(at96.subtitle), rect(42, 67, 530, 26));
    EXPECT_EQ(rect(at96.status), rect(42, 112, 530, 30));
    EXPECT_EQ(rect(at96.track), rect(42, 178, 530, 12));
    EXPECT_EQ(at96.titleFontHeight, 26);
    EXPECT_EQ(at96.bodyFontHeight, 17);

    Layout at144 = layoutAt(144);
    EXPECT_EQ(at144.windowWidth, 930);
    EXPECT_EQ(at144.windowHeight, 450);
    EXPECT_EQ(rect(at144.title), rect(63, 42, 795, 51));
    EXPECT_EQ(rect(at144.subtitle), rect(63, 101, 795, 39));  // 100.5 and 25.5 rounded up
    EXPECT_EQ(rect(at144.status), rect(63, 168, 795, 45));
    EXPECT_EQ(rect(at144.track), rect(63, 267, 795, 18));
    EXPECT_EQ(at144.titleFontHeight, 39);
    EXPECT_EQ(at144.bodyFontHeight, 26);

    Layout at192 = layoutAt(192);
    EXPECT_EQ(at192.windowWidth, 1240);
    EXPECT_EQ(at192.windowHeight, 600);
    EXPECT_EQ(rect(at192.status), rect(84, 224, 1060, 60));
    EXPECT_EQ(rect(at192.track), rect(84, 356, 1060, 24));
    EXPECT_EQ(at192.titleFontHeight, 52);
    EXPECT_EQ(at192.bodyFontHeight, 34);
}

// The fill is the same share of the track at every scaling.
TEST(Layout, FillIsTheSameShareOfTheTrack) {
    const struct {
        double percent;
        int at96, at144, at192;
    } table[] = {{-3, 1, 1, 1},        {0, 1, 1, 1},         {1, 5, 7, 10},          {30, 159, 238, 318},
                 {54.99, 291, 437, 582}, {82, 434, 651, 869}, {100, 530, 795, 1060}, {140, 530, 795, 1060}};
    for (const auto& row : table) {
        EXPECT_EQ(layoutAt(96).fillWidth(row.percent), row.at96) << row.percent;
        EXPECT_EQ(layoutAt(144).fillWidth(row.percent), row.at144) << row.percent;
        EXPECT_EQ(layoutAt(192).fillWidth(row.percent), row.at192) << row.percent;
    }
}

}  // namespace
}  // namespace korva
