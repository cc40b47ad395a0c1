import type { SectionProps } from '../sectionProps';
import { NotBuiltSection } from '../parts/notBuilt';

export default function Section({ title }: SectionProps) {
  return <NotBuiltSection id="asr" title={title} />;
}
