// Whether the rail, folded behind the chat head's button in a narrow window, is open over the chat.
// The button opens it; Escape, its close button, a click beside it and any move to another screen
// or session close it.

import { createStore } from '../../lib/store';

export const railDrawer = createStore<boolean, boolean>(false, (_open, next) => next);

export const openRailDrawer = () => railDrawer.dispatch(true);
export const closeRailDrawer = () => railDrawer.dispatch(false);

/** The element id of the rail, which the button names as what it opens. */
export const RAIL_ID = 'rail';
