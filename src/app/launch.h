// Starting the game.
#pragma once

#include <string>
#include <vector>

#include "app/app.h"

namespace kelvo {

class LaunchCommands {
 public:
  explicit LaunchCommands(App& app) : app_(app) {}

  Result<LaunchResult> Launch();

  // Binds Launch.
  static void bind(MethodTable& table);

 private:
  App& app_;
};

// The arguments as one Windows command-line text.
std::string gameArguments(const std::vector<std::string>& args);
// Starts normally; when the program demands elevation, asks for it. `ended`
// goes to the start that runs the game.
Status startGame(const std::string& program, const std::vector<std::string>& args,
                 const GameStart& normal, const GameStart& elevated,
                 const std::function<void()>& ended = {});
Status normalGameStart(const std::string& program, const std::vector<std::string>& args,
                       const std::function<void()>& ended);
Status elevatedGameStart(const std::string& program, const std::vector<std::string>& args,
                         const std::function<void()>& ended);

}  // namespace kelvo
