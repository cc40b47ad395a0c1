import type { SectionId } from './sections';

/** What every section receives from the settings frame. */
export interface SectionProps {
  id: SectionId;
  title: string;
  /** The `config` sub-page (`approval` when the address names none). */
  sub: string;
  /** A part of the section to scroll to, e.g. `general` on the tier bindings. */
  focus: string | null;
  /** The settings are the shown view (they stay mounted while the chat is shown). */
  active?: boolean;
}
