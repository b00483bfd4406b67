// The menu the Linux icon tests click through: two labels, an action, a separator, a greyed
// action and the bold default. Each action notes its name in `ran`.
#pragma once

#include <string>
#include <vector>

#include "tray/menu.h"

namespace tolvo::tray::testing {

// `connected` false leaves "Desconectar al técnico" out, so the later entries move up.
inline std::vector<Item> sampleMenu(std::vector<std::string>& ran,
                                    const std::string& first = "Tolvo Nirvel",
                                    bool connected = true) {
  std::vector<Item> items{label(first), label("En línea con Quesna")};
  if (connected) {
    items.push_back(action("Desconectar al técnico", [&ran] { ran.push_back("desconectar"); }));
  }
  items.push_back(separator());
  items.push_back(action("Registro", [&ran] { ran.push_back("registro"); }));
  Item off = action("Apagado", [&ran] { ran.push_back("apagado"); });
  off.Disabled = true;
  items.push_back(off);
  Item def = action("Activar Tolvo Nirvel", [&ran] { ran.push_back("activar"); });
  def.Default = true;
  items.push_back(def);
  return items;
}

}  // namespace tolvo::tray::testing
