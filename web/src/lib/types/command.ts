/** The envelope every command except the cat game's answers with. */
export interface CommandReply<T> {
  ok: boolean;
  data: T | null;
  error: string | null;
  /** The kind of the error, where the core names one (its word, e.g. `proxy_refused`). */
  error_kind?: string;
}

/** Top-level command arguments: camelCase keys, records under `req`. */
export type CommandArgs = Record<string, unknown>;

/** Removes a subscription made with `listen`. */
export type Unlisten = () => void;

export type EventHandler<T = unknown> = (payload: T) => void;

/** What the clean-up commands answer with: a status word and a text to show. */
export interface CleanupReply {
  status: string;
  message: string;
}

/** What a command wrapper gives back: the envelope, once the core has answered. */
export type PendingReply<T> = Promise<CommandReply<T>>;
