// Control ids of the setup and enrolment windows, shared by the windows and their tests.
#pragma once

namespace tolvo::setupui::ids {

// The setup window.
inline constexpr int kPrimary = 1;
inline constexpr int kCancel = 2;
inline constexpr int kFirstOption = 200;  // 200, 201, ...
inline constexpr int kHeading = 300;
inline constexpr int kIntro = 301;
inline constexpr int kFolderLabel = 302;
inline constexpr int kFolder = 303;
inline constexpr int kProgress = 304;
inline constexpr int kStepLabel = 305;
inline constexpr int kLog = 306;

// The enrolment window.
inline constexpr int kInstall = 1;
inline constexpr int kEmail = 101;
inline constexpr int kPassword = 102;
inline constexpr int kCode = 103;
inline constexpr int kName = 104;
inline constexpr int kShared = 105;
inline constexpr int kStatus = 106;

}  // namespace tolvo::setupui::ids
