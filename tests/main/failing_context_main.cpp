// The application's entry with a context that cannot be built.
#include "entry.h"

int main() {
  varlo::app::run_main([]() -> varlo::Result<varlo::context::AppContext> {
    return varlo::fail("the page address does not parse");
  });
}
