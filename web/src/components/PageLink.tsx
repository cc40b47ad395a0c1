// A link to another place of the page: a real link (it can be opened, copied, read by a screen
// reader as one) that the page follows itself instead of loading the document again.

import type { ReactNode } from 'react';
import { navigate } from '../router';

export function PageLink({ to, children, ...rest }: { to: string; children: ReactNode } & Record<`data-${string}`, string>) {
  return (
    <a
      href={to}
      {...rest}
      onClick={(e) => {
        if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
        e.preventDefault();
        navigate(to);
      }}
    >
      {children}
    </a>
  );
}
