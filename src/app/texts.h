// User texts that more than one command family answers.
#pragma once

namespace kelvo::texts {

// A command that changes stored state while an operation runs.
inline constexpr char kWaitForOperation[] = "Дождитесь завершения операции";
// What begin() answers while another operation runs.
inline constexpr char kOperationRunning[] = "Операция уже выполняется";
// An administrator command in the player edition.
inline constexpr char kAdminOnly[] = "Нужна программа администратора";
// A window operation before the window has started.
inline constexpr char kNoWindow[] = "Окно программы ещё не открыто";
// The selected client has no folder yet; %s is the profile's name.
inline constexpr char kChooseFolderFor[] = "Выберите папку для %s в настройках";
// An update asked for while the game the launcher started still runs.
inline constexpr char kCloseStartedGame[] =
    "Закройте игру: она запущена из лаунчера и ещё работает, а обновление заменит её файлы";
// An update asked for while another program uses the client's files; %s is
// that program, %d its process number.
inline constexpr char kCloseGameUsing[] =
    "Закройте игру: файлы клиента использует программа %s (процесс %d)";
// A workshop whose folder path the build tools cannot take; %s names the
// character.
inline constexpr char kWorkshopPathUnusable[] =
    "Сборка невозможна: путь рабочей папки содержит %s, а инструменты сборки такие пути не "
    "принимают. Перенесите рабочую папку";
// A page call whose arguments cannot be read; %s says why.
inline constexpr char kBadCallArguments[] = "Некорректные аргументы вызова: %s";

}  // namespace kelvo::texts
