/*
 * Asks for the wanted glyphs once, then adds those found at each poll until none is outstanding.
 */
#include "client/native/testing/headless_imgui.hpp"

#include "client/core/testing/eventually.hpp"

namespace qm::native::test {

bool add_wanted_glyphs(FontTexels& texels) {
  ui::ask_for_glyphs();
  return qm::testing::eventually([&] {
    ui::add_found_glyphs(texels);
    return ui::glyphs_outstanding() == 0;
  });
}

}  // namespace qm::native::test
