// The pictures of the chat images section's three starter prompts, emitted by the build as
// hashed files under assets/.
import aiPairProgramming from './starter/ai-pair-programming.jpg';
import cicdPipeline from './starter/cicd-pipeline.jpg';
import isoMicroservices from './starter/iso-microservices.jpg';

export const STARTER_PICTURES = {
  arch: isoMicroservices,
  cicd: cicdPipeline,
  aiPair: aiPairProgramming,
} as const;

export type StarterPicture = keyof typeof STARTER_PICTURES;
