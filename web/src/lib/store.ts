// A small store outside React for a view's own state: the state changes only through a pure step
// function of (state, action), so each change can be tested without a page; the view reads it
// with useSyncExternalStore and dispatches actions. Work that talks to the core lives beside the
// store, outside the component, and dispatches what it learned.

import { useEffect, useState, useSyncExternalStore } from 'react';

export interface Store<S, A> {
  get(): S;
  dispatch(action: A): void;
  subscribe(listener: () => void): () => void;
}

export function createStore<S, A>(initial: S, step: (state: S, action: A) => S): Store<S, A> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    dispatch(action) {
      const next = step(state, action);
      if (Object.is(next, state)) return;
      state = next;
      for (const f of [...listeners]) f();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

/** The store's state, re-rendering the component when it changes. */
export function useStore<S, A>(store: Store<S, A>): S {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}

/**
 * The calls of a view beside its store: a model makes them and dispatches what it learned. Once
 * the view is gone (close) a late answer changes nothing; a view shown again opens it again.
 */
export class StoreModel<S, A> {
  readonly store: Store<S, A>;
  private live = true;

  constructor(initial: S, step: (state: S, action: A) => S) {
    this.store = createStore(initial, step);
  }

  get state(): S {
    return this.store.get();
  }

  dispatch = (action: A): void => {
    if (this.live) this.store.dispatch(action);
  };

  open(): void {
    this.live = true;
  }

  close(): void {
    this.live = false;
  }
}

/** One model per mount of the view, open while it is shown. */
export function useModel<M extends StoreModel<unknown, never>>(make: () => M): M {
  const [model] = useState(make);
  useEffect(() => {
    model.open();
    return () => model.close();
  }, [model]);
  return model;
}
