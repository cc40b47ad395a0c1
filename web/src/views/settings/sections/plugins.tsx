import { Placeholder } from '../../../components/Placeholder';
import type { SectionProps } from '../sectionProps';

export default function Section({ title }: SectionProps) {
  return <Placeholder title={title} />;
}
