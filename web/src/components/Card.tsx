// The frames of a settings screen: its header, and the cards that group its parts.

import type { HTMLAttributes, ReactNode, Ref } from 'react';
import { Switch } from './Field';
import './forms.css';

export function SectionHeader({ title, intro, children }: { title: string; intro?: ReactNode; children?: ReactNode }) {
  return (
    <header className="form-header">
      <div>
        <h1 className="section-title">{title}</h1>
        {intro && <p className="muted form-intro">{intro}</p>}
      </div>
      {children && <div className="form-header-actions">{children}</div>}
    </header>
  );
}

/** A card's title line: the title with an optional small subtitle, and what goes beside it. */
export function CardHead({ title, sub, aside }: { title?: ReactNode; sub?: ReactNode; aside?: ReactNode }) {
  return (
    <div className="form-card-head">
      {title && (
        <h2 className="form-card-title">
          {title}
          {sub && <span className="form-card-sub">{sub}</span>}
        </h2>
      )}
      {aside}
    </div>
  );
}

export function Card({
  title,
  children,
  id,
  aside,
  ref,
}: {
  title?: ReactNode;
  children: ReactNode;
  id?: string;
  aside?: ReactNode;
  ref?: Ref<HTMLElement>;
}) {
  return (
    <section ref={ref} className="form-card" id={id} data-card={id}>
      {(title || aside) && <CardHead title={title} aside={aside} />}
      {children}
    </section>
  );
}

/** A card for one item of a list (a provider, a tier, a pet agent), named by its aria label. */
export function ItemCard({
  title,
  sub,
  aside,
  children,
  ...rest
}: { title: ReactNode; sub?: ReactNode; aside?: ReactNode; children: ReactNode } & Omit<
  HTMLAttributes<HTMLElement>,
  'className' | 'title'
>) {
  return (
    <section className="form-card" {...rest}>
      <CardHead title={title} sub={sub} aside={aside} />
      {children}
    </section>
  );
}

/** A card whose switch turns a group of settings on, with those settings below it. */
export function SwitchCard({
  title,
  aside,
  label,
  hint,
  checked,
  onChange,
  children,
}: {
  title: ReactNode;
  aside?: ReactNode;
  label: ReactNode;
  hint?: ReactNode;
  checked: boolean;
  onChange: (next: boolean) => void;
  children: ReactNode;
}) {
  return (
    <Card title={title} aside={aside}>
      <Switch label={label} hint={hint} checked={checked} onChange={onChange} />
      <div className="form-grid" style={{ marginTop: '0.75rem' }}>
        {children}
      </div>
    </Card>
  );
}
