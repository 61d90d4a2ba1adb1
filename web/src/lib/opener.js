// The URL opener, kept in its own chunk that is loaded the first time the page opens an address.
import { invoke } from './bridge.js';

/** Opens an address in the user's browser (only the maker's site is granted). */
export const openUrl = (url) => invoke('plugin:opener|open_url', { url });
/** Opens a file or folder with its default program. */
export const openPath = (path) => invoke('plugin:opener|open_path', { path });
/** Shows a file in its folder. */
export const revealItemInDir = (path) => invoke('plugin:opener|reveal_item_in_dir', { path });
