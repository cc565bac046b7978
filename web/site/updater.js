// The updater core (otaflash.js, a classic script that the page loads before its modules).

export let core = null;    // the core once it has loaded
export let version = '';   // the core's version, for support
export const files = {};   // what the core reads as files: {"./app.bin": bytes}

// Loads the core with `page`, the calls it makes into the page (see web/glue.js).
export async function loadCore(page) {
  core = await createOtaflash({page});
  version = core.ccall('otaflash_version', 'string', [], []);
}
