import type { ReactNode } from 'react';

/** A screen that is not built yet: its title alone. */
export function Placeholder({ title, children }: { title: string; children?: ReactNode }) {
  return (
    <div className="placeholder">
      <h1 className="placeholder-title">{title}</h1>
      {children}
    </div>
  );
}
